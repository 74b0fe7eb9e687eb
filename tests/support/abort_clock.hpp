// How long after a crash began its process reached abort(), as the process
// itself saw it: the child starts the clock, a SIGABRT handler of the
// program reads it, and the test collects the figure afterwards. Unlike
// the time until the child ended, it leaves out what happens after abort()
// (an emulator's notice of the signal waiting on a stuck standard error).
#ifndef QELCPPTERMINATEHANDLER_TESTS_ABORT_CLOCK_HPP
#define QELCPPTERMINATEHANDLER_TESTS_ABORT_CLOCK_HPP

#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace abort_clock {

inline int report_fd = -1;
inline timespec started{};

inline std::int64_t nanoseconds_since_start() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::int64_t>(now.tv_sec) - started.tv_sec) * 1000000000 + (now.tv_nsec - started.tv_nsec);
}

inline void on_abort(int) {
  std::int64_t const elapsed = nanoseconds_since_start();
  ssize_t const ignored = ::write(report_fd, &elapsed, sizeof elapsed);
  static_cast<void>(ignored);
}

// Made by the test before the sandbox forks; one figure per run.
class clock {
public:
  clock() {
    if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ends_[0] = ends_[1] = -1;
    }
  }
  ~clock() {
    for (int fd : ends_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  clock(clock const&) = delete;
  clock& operator=(clock const&) = delete;

  // In the child, where the crash begins: starts the clock and lets the
  // program's SIGABRT handler stop it (abort() then ends the process all
  // the same).
  void start() const {
    report_fd = ends_[1];
    ::clock_gettime(CLOCK_MONOTONIC, &started);
    struct sigaction action = {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGABRT, &action, nullptr);
  }

  // In the test, after the run: the seconds from start() to abort(), or a
  // negative figure when the process never reached abort().
  double seconds_to_abort() const {
    std::int64_t elapsed = -1;
    if (::read(ends_[0], &elapsed, sizeof elapsed) != static_cast<ssize_t>(sizeof elapsed)) {
      return -1;
    }
    return static_cast<double>(elapsed) / 1e9;
  }

private:
  int ends_[2] = {-1, -1};
};

} // namespace abort_clock

#endif
