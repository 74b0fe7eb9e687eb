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

struct channel {
  // Below 0 means "not open". Atomic because a thread that gives up waiting
  // for a stuck report closes the channels while the reporting thread may
  // still print; relaxed, since nothing else is published through them.
  std::atomic<int> fd{-1};
  // What is left of the channel's allowance for waiting; at 0 the channel's
  // destination is given up.
  std::atomic<long> wait_left_microseconds{stalled_output_wait_milliseconds * microseconds_per_millisecond};

  bool given_up() const noexcept { return wait_left_microseconds.load(std::memory_order_relaxed) <= 0; }
};

// Constant-initialized: the library has no start-up code.
channel crash_log;
channel console;

void open_if_closed(channel& c, char const* path, int flags) noexcept {
  if (c.fd.load(std::memory_order_relaxed) < 0) {
    c.fd.store(::open(path, flags), std::memory_order_relaxed);
  }
}

void close_if_open(channel& c) noexcept {
  int const open_fd = c.fd.exchange(-1, std::memory_order_relaxed);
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
// the last wait) to the channel and waits for fd to take bytes again, for
// what is left of the allowance. False once the channel is given up.
bool wait_until_writable(channel& c, int fd, timespec& since) noexcept {
  timespec const before = monotonic_now();
  long left = c.wait_left_microseconds.load(std::memory_order_relaxed) - microseconds_between(since, before);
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
  c.wait_left_microseconds.store(left > 0 ? left : 0, std::memory_order_relaxed);
  return left > 0;
}

// Writes all of the text. Normally that is one write(); a write that the
// kernel took in part is continued with the rest, and one that a signal
// interrupted or a full non-blocking output refused is repeated once the
// output can take bytes, within the channel's allowance. Any other failure
// loses this piece on this output: a dying process has nowhere better to
// report it.
void write_fully(channel& c, int fd, char const* text, std::size_t length) noexcept {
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
      if (!output_busy || !wait_until_writable(c, fd, since)) {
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
  open_if_closed(crash_log, crash_log_path, O_WRONLY | O_APPEND);
  open_if_closed(console, console_path, O_WRONLY);
}

void report_print(char const* text) noexcept {
  if (text == nullptr) {
    text = "";
  }
  std::size_t const length = std::strlen(text);
  int const console_fd = console.fd.load(std::memory_order_relaxed);
  int const crash_log_fd = crash_log.fd.load(std::memory_order_relaxed);
  // With standard error closed, the crash log may have been opened as
  // descriptor 2: the console's fallback would then write everything twice
  // into the crash log.
  if ((console_fd >= 0 || crash_log_fd != standard_error_fd) && !console.given_up()) {
    write_fully(console, console_fd >= 0 ? console_fd : standard_error_fd, text, length);
  }
  if (crash_log_fd >= 0 && !crash_log.given_up()) {
    write_fully(crash_log, crash_log_fd, text, length);
  }
}

void close_channels() noexcept {
  close_if_open(crash_log);
  close_if_open(console);
}

} // namespace qelcppterminatehandler::detail
