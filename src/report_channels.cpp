#include "report_channels.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace qelcppterminatehandler::detail {
namespace {

constexpr char crash_log_path[] = "/proc/qel/crash.log";
constexpr char console_path[] = "/dev/console";
constexpr int standard_error_fd = 2;

// How long, over the whole report, an output may keep it waiting without
// taking a byte before it is given up for the rest of the report. A logger
// that is merely behind catches up well within it, and both outputs stuck
// together (4 s) stay inside the 5 s that another terminating thread grants
// this report before it ends the process itself.
constexpr long stalled_output_wait_milliseconds = 2000;
constexpr long microseconds_per_millisecond = 1000;

// Below 0 means "not open". Atomic because a thread that gives up waiting
// for a stuck report closes the channels while the reporting thread may
// still print; relaxed, since nothing else is published through them.
// Constant-initialized: the library has no start-up code.
std::atomic<int> crash_log_fd{-1};
std::atomic<int> console_fd{-1};

// What is left of each output's allowance for waiting; at 0 the output is
// given up. The console's is that of whatever stands in for it.
constexpr long wait_allowance_microseconds = stalled_output_wait_milliseconds * microseconds_per_millisecond;
std::atomic<long> crash_log_wait_left_microseconds{wait_allowance_microseconds};
std::atomic<long> console_wait_left_microseconds{wait_allowance_microseconds};

bool given_up(std::atomic<long> const& wait_left_microseconds) noexcept {
  return wait_left_microseconds.load(std::memory_order_relaxed) <= 0;
}

void open_if_closed(std::atomic<int>& fd, char const* path, int flags) noexcept {
  if (fd.load(std::memory_order_relaxed) < 0) {
    fd.store(::open(path, flags), std::memory_order_relaxed);
  }
}

void close_if_open(std::atomic<int>& fd) noexcept {
  int const open_fd = fd.exchange(-1, std::memory_order_relaxed);
  if (open_fd >= 0) {
    ::close(open_fd);
  }
}

timespec monotonic_now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long microseconds_between(timespec const& from, timespec const& to) noexcept {
  return static_cast<long>(to.tv_sec - from.tv_sec) * 1000000L + (to.tv_nsec - from.tv_nsec) / 1000L;
}

// Charges the time since `since` (the output's last progress or the end of
// the last wait) to the output's allowance and waits for fd to take bytes
// again, for what is left of it. False once the output is given up.
bool wait_until_writable(std::atomic<long>& wait_left_microseconds, int fd, timespec& since) noexcept {
  timespec const before = monotonic_now();
  long left = wait_left_microseconds.load(std::memory_order_relaxed) - microseconds_between(since, before);
  bool poll_failed = false;
  if (left > 0) {
    pollfd output{fd, POLLOUT, 0};
    int const timeout_milliseconds =
        static_cast<int>((left + microseconds_per_millisecond - 1) / microseconds_per_millisecond);
    poll_failed = ::poll(&output, 1, timeout_milliseconds) < 0 && errno != EINTR;
    since = monotonic_now();
    left -= microseconds_between(before, since);
  }
  if (poll_failed) {
    left = 0;
  }
  wait_left_microseconds.store(left > 0 ? left : 0, std::memory_order_relaxed);
  return left > 0;
}

// Writes all of the text. Normally that is one write(); a write that the
// kernel took in part is continued with the rest, and one that a signal
// interrupted or a full non-blocking output refused is repeated once the
// output can take bytes, within the output's allowance. Any other failure
// loses this piece on this output: a dying process has nowhere better to
// report it.
void write_fully(std::atomic<long>& wait_left_microseconds, int fd, char const* text, std::size_t length) noexcept {
  ssize_t written = ::write(fd, text, length);
  if (written == static_cast<ssize_t>(length)) {
    return;
  }
  timespec since = monotonic_now();
  for (;;) {
    if (written > 0) {
      text += written;
      length -= static_cast<std::size_t>(written);
      if (length == 0) {
        return;
      }
      since = monotonic_now();
    } else {
      bool const output_busy = written == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      if (!output_busy || !wait_until_writable(wait_left_microseconds, fd, since)) {
        return;
      }
    }
    written = ::write(fd, text, length);
  }
}

} // namespace

void open_channels() noexcept {
  // Never O_CREAT: the crash log belongs to the kernel, and where it is
  // missing the report goes to the console alone.
  open_if_closed(crash_log_fd, crash_log_path, O_WRONLY | O_APPEND);
  open_if_closed(console_fd, console_path, O_WRONLY);
}

void report_print(char const* text) noexcept {
  if (text == nullptr) {
    text = "";
  }
  std::size_t const length = std::strlen(text);
  int const console = console_fd.load(std::memory_order_relaxed);
  int const crash_log = crash_log_fd.load(std::memory_order_relaxed);
  // With standard error closed, the crash log may have been opened as
  // descriptor 2: the console's fallback would then write everything twice
  // into the crash log.
  if ((console >= 0 || crash_log != standard_error_fd) && !given_up(console_wait_left_microseconds)) {
    write_fully(console_wait_left_microseconds, console >= 0 ? console : standard_error_fd, text, length);
  }
  if (crash_log >= 0 && !given_up(crash_log_wait_left_microseconds)) {
    write_fully(crash_log_wait_left_microseconds, crash_log, text, length);
  }
}

void close_channels() noexcept {
  close_if_open(crash_log_fd);
  close_if_open(console_fd);
}

} // namespace qelcppterminatehandler::detail
