// The wait of a thread that must end the process while another thread
// writes its report: it lets that report end the process first. Shared by
// the terminate handler and the fatal-signal handler, so that both grant
// the same time.
#ifndef QELCPPTERMINATEHANDLER_OTHER_REPORT_WAIT_HPP
#define QELCPPTERMINATEHANDLER_OTHER_REPORT_WAIT_HPP

#include <cerrno>

#include <time.h>

namespace qelcppterminatehandler::detail {

// Longer than a report's own bound on two stuck outputs
// (report_channels.cpp); short enough that a hung callback cannot keep the
// process alive.
constexpr time_t other_report_wait_seconds = 5;

inline void wait_for_other_report() noexcept {
  timespec remaining{other_report_wait_seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

} // namespace qelcppterminatehandler::detail

#endif
