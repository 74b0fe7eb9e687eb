// The record of recorded_callers.cpp, shared with the code built without
// unwind tables.
#ifndef RECORDED_CALLERS_HPP
#define RECORDED_CALLERS_HPP

namespace app {

void note_return(void* address);
int call_without_frame_information(int (*callback)(int));
int call_with_a_large_frame(int (*callback)(int));
int call_with_a_huge_frame(int (*callback)(int));

} // namespace app

#endif
