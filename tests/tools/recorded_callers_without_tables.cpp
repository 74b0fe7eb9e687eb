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

} // namespace app
