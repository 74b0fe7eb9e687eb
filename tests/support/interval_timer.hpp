// A daemon's watchdog tick: SIGALRM every millisecond, with a handler
// installed without SA_RESTART, so that a system call blocked when the tick
// comes fails with EINTR (a SIGCHLD handler does the same). Used by the
// sandboxed tests and, in a program of its own, on the booted target.
#ifndef QELCPPTERMINATEHANDLER_TESTS_INTERVAL_TIMER_HPP
#define QELCPPTERMINATEHANDLER_TESTS_INTERVAL_TIMER_HPP

#include <csignal>

#include <sys/time.h>

namespace interval_timer {

inline void on_tick(int) {}

inline void start_every_millisecond() {
  struct sigaction action = {};
  action.sa_handler = on_tick;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGALRM, &action, nullptr);
  itimerval const every_millisecond{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &every_millisecond, nullptr);
}

} // namespace interval_timer

#endif
