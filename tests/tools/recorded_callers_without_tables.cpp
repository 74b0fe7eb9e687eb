// Built without unwind tables (tests/tools/CMakeLists.txt): code of the
// program's own that the unwinder finds no frame information for, as C
// code built with a distribution's defaults. Not exported, so that the
// walk past it finds its start by reading back.
#include "recorded_callers.hpp"

namespace app {

[[gnu::noinline]] int call_without_frame_information(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  int volatile kept = callback(7);
  return kept + 1;
}

// A frame of the given size: one larger than an addiu opens (32 KiB) opens
// in two steps; above about 64 KiB the prologue sets sp from a register,
// past what the walk can prove.
template <std::size_t bytes> int call_with_a_frame_of(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  char volatile frame[bytes];
  frame[0] = 7;
  int volatile kept = callback(frame[0]);
  return kept + frame[sizeof frame - 1];
}
template int call_with_a_frame_of<large_frame_bytes>(int (*callback)(int));
template int call_with_a_frame_of<huge_frame_bytes>(int (*callback)(int));

} // namespace app
