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

// A frame larger than one addiu opens: its prologue opens it in two steps.
[[gnu::noinline]] int call_with_a_large_frame(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  char volatile large[40000];
  large[0] = 7;
  int volatile kept = callback(large[0]);
  return kept + large[sizeof large - 1];
}

// Larger still: its prologue sets sp from a register, past what the walk can
// prove.
[[gnu::noinline]] int call_with_a_huge_frame(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  char volatile huge[100000];
  huge[0] = 7;
  int volatile kept = callback(huge[0]);
  return kept + huge[sizeof huge - 1];
}

} // namespace app
