// The record of recorded_callers.cpp, shared with the code built without
// unwind tables.
#ifndef RECORDED_CALLERS_HPP
#define RECORDED_CALLERS_HPP

#include <cstddef>

namespace app {

constexpr std::size_t large_frame_bytes = 40000;
constexpr std::size_t huge_frame_bytes = 100000;

void note_return(void* address);
int call_without_frame_information(int (*callback)(int));
template <std::size_t bytes> [[gnu::noinline]] int call_with_a_frame_of(int (*callback)(int));

} // namespace app

// Passes a callee-saved register that it saved, then changed, as a stack
// argument before it calls callback(7): a store into its frame that is not
// the register's save slot. No frame information on MIPS (assembly).
extern "C" int call_with_a_stack_argument(int (*callback)(int));
#if defined(__mips__)
// Loads *address (at leaf_with_a_frame_load) in a frame that saves s0 but
// not $ra, in a function that sets up its global pointer from its own
// address; assembly without frame information.
extern "C" int leaf_with_a_frame(int const* address);
extern "C" char const leaf_with_a_frame_load[];
// Calls a static leaf that loads *address (at static_leaf_load) in a frame
// that saves s0 but not $ra, with no set-up of its global pointer, placed
// after a function whose frame saves $ra; assembly without frame
// information.
extern "C" int call_a_static_leaf(int const* address);
extern "C" char const static_leaf_load[];
#endif

#endif
