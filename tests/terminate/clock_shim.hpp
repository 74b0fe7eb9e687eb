// The monotonic clock as this test program and the library it loads see
// it: the program defines clock_gettime itself, so that a case can make
// the clock jump or fail in its forked child. The real clock is read by
// the system call.
#ifndef QELCPPTERMINATEHANDLER_TESTS_CLOCK_SHIM_HPP
#define QELCPPTERMINATEHANDLER_TESTS_CLOCK_SHIM_HPP

#include <atomic>

namespace clock_shim {

enum class behaviour {
  real,
  // Each reading after the first is 40 minutes later than the real clock:
  // a process stopped that long, or a clock set forward.
  jumps_forty_minutes,
  // Every reading fails, as under a seccomp filter on a kernel without the
  // vDSO clock.
  fails,
};

inline std::atomic<behaviour> clock_behaviour{behaviour::real};

} // namespace clock_shim

#endif
