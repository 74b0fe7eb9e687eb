#include "report_channels.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qelcppterminatehandler::detail {
namespace {

constexpr char crash_log_path[] = "/proc/qel/crash.log";
constexpr char console_path[] = "/dev/console";
constexpr char standard_error_path[] = "/proc/self/fd/2";
constexpr int standard_error_fd = 2;

// How long, over the whole crash, an output may keep the report waiting
// without taking a byte before it is given up for the rest of it. A logger
// that is merely behind catches up well within it, and both outputs stuck
// together (4 s) stay inside the 5 s that another terminating thread grants
// this report before it ends the process itself.
constexpr long stalled_output_wait_milliseconds = 2000;
// How long, over the whole crash, an output may keep the report waiting in
// all, also while it takes bytes: a slow serial line takes a report of a
// few KiB well within it, and one that trickles cannot hold the process.
constexpr long busy_output_wait_milliseconds = 10000;
// An output that refuses bytes although poll() says it takes them (a file
// without a poll method, a socket whose peer is full) is tried again after
// a pause that doubles from the first to the longest.
constexpr long first_retry_pause_microseconds = 1000;
constexpr long longest_retry_pause_microseconds = 32000;
constexpr long microseconds_per_millisecond = 1000;
constexpr long nanoseconds_per_microsecond = 1000;
constexpr long microseconds_per_second = 1000000;

// Below 0 means "not open". Atomic because a thread that gives up waiting
// for a stuck report closes the channels while the reporting thread may
// still print; relaxed, since nothing else is published through them.
// Constant-initialized: the library has no start-up code.
std::atomic<int> crash_log_fd{-1};
std::atomic<int> console_fd{-1};

// How the console's text reaches standard error while the console is not
// open. Standard error may be shared with other processes (a logger's pipe,
// a journal's socket), so its file status flags are never changed: a
// socket is sent to without waiting, a pipe or terminal is written through
// a non-blocking description of this process's own, opened again through
// /proc, and a regular file (which does not block for long, and whose
// offset a new description would not share) is written as it is. A pipe
// or terminal that cannot be opened again (a daemon that dropped its
// privileges may no longer open its supervisor's pipe) is written only
// once poll() says it takes bytes, a small piece at a time, so that a
// blocking write cannot outlast the wait.
enum standard_error_route : int {
  route_not_chosen,
  route_write_descriptor,
  route_send_to_socket,
  route_write_own_description,
  route_write_when_writable,
};
// What an output that poll() reports writable takes without blocking: a
// pipe with room has a page free, a terminal's line discipline wakes
// writers while fewer than 256 bytes wait.
constexpr std::size_t piece_a_writable_output_takes = 256;
std::atomic<int> standard_error_route{route_not_chosen};
std::atomic<int> standard_error_own_fd{-1};

// What is left of an output's allowances, in microseconds; at 0 the output
// is given up. The console's is that of whatever stands in for it.
struct output_allowance {
  std::atomic<long> stalled_left_microseconds;
  std::atomic<long> busy_left_microseconds;
};
constexpr long stalled_allowance_microseconds = stalled_output_wait_milliseconds * microseconds_per_millisecond;
constexpr long busy_allowance_microseconds = busy_output_wait_milliseconds * microseconds_per_millisecond;
output_allowance crash_log_allowance{{stalled_allowance_microseconds}, {busy_allowance_microseconds}};
output_allowance console_allowance{{stalled_allowance_microseconds}, {busy_allowance_microseconds}};

long left_of(output_allowance const& allowance) noexcept {
  return std::min(allowance.stalled_left_microseconds.load(std::memory_order_relaxed),
                  allowance.busy_left_microseconds.load(std::memory_order_relaxed));
}

bool given_up(output_allowance const& allowance) noexcept { return left_of(allowance) <= 0; }

void give_up(output_allowance& allowance) noexcept {
  allowance.stalled_left_microseconds.store(0, std::memory_order_relaxed);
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

void choose_standard_error_route() noexcept {
  if (standard_error_route.load(std::memory_order_relaxed) != route_not_chosen) {
    return;
  }
  int route = route_write_descriptor;
  struct stat status {};
  if (::fstat(standard_error_fd, &status) == 0) {
    if (S_ISSOCK(status.st_mode)) {
      route = route_send_to_socket;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
      // Where it cannot be opened again (no descriptor left, no /proc, no
      // right to it, a pipe whose reader is gone), descriptor 2 it is.
      int const own = ::open(standard_error_path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
      if (own >= 0) {
        standard_error_own_fd.store(own, std::memory_order_relaxed);
        route = route_write_own_description;
      } else {
        route = route_write_when_writable;
      }
    }
  }
  standard_error_route.store(route, std::memory_order_relaxed);
}

// An output as report_print writes to it.
struct output {
  int fd;
  bool is_socket;
  bool may_block;
  output_allowance& allowance;
};

output standard_error_output() noexcept {
  int const own = standard_error_own_fd.load(std::memory_order_relaxed);
  int const route = standard_error_route.load(std::memory_order_relaxed);
  return {own >= 0 ? own : standard_error_fd, route == route_send_to_socket, route == route_write_when_writable,
          console_allowance};
}

ssize_t put(output const& out, char const* text, std::size_t length) noexcept {
  if (out.is_socket) {
    return ::send(out.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (out.may_block) {
    return ::write(out.fd, text, std::min(length, piece_a_writable_output_takes));
  }
  return ::write(out.fd, text, length);
}

timespec monotonic_now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Rounded up: a pass that made no progress always costs something. Capped
// at an hour, far beyond every allowance, so that a long stop (SIGSTOP, a
// write that returned after ages) cannot overflow a 32-bit long.
long microseconds_between(timespec const& from, timespec const& to) noexcept {
  constexpr time_t longest_seconds = 3600;
  time_t const seconds = std::min(to.tv_sec - from.tv_sec, longest_seconds);
  long const nanoseconds = static_cast<long>(to.tv_nsec - from.tv_nsec);
  return static_cast<long>(seconds) * microseconds_per_second +
         (nanoseconds + nanoseconds_per_microsecond - 1) / nanoseconds_per_microsecond;
}

timespec duration_of(long microseconds) noexcept {
  return {static_cast<time_t>(microseconds / microseconds_per_second),
          (microseconds % microseconds_per_second) * nanoseconds_per_microsecond};
}

void charge(std::atomic<long>& left_microseconds, long microseconds) noexcept {
  left_microseconds.fetch_sub(microseconds, std::memory_order_relaxed);
}

// Waits until poll() says that the output takes bytes, within what is left
// of its allowances after the time since `since`. False where it does not.
bool writable_in_time(output const& out, timespec const& since) noexcept {
  long const left = left_of(out.allowance) - microseconds_between(since, monotonic_now());
  if (left <= 0) {
    return false;
  }
  pollfd writable{out.fd, POLLOUT, 0};
  timespec const timeout = duration_of(left);
  return ::ppoll(&writable, 1, &timeout, nullptr) > 0;
}

bool is_refusal(int error) noexcept { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Writes all of the text. Normally that is one write(); a write that the
// output took in part is continued with the rest, and one that a signal
// interrupted or a full output refused is repeated once poll() says that
// the output takes bytes, within the output's allowances. The time from
// before a write to the next progress is charged: to the stalled allowance
// as well when the output took nothing. Any other failure loses this piece
// on this output: a dying process has nowhere better to report it.
void write_fully(output const& out, char const* text, std::size_t length) noexcept {
  timespec since = monotonic_now();
  bool poll_said_writable = false;
  long pause_microseconds = first_retry_pause_microseconds;
  for (;;) {
    // An output that may block is written only once it takes bytes: a
    // wait that runs out counts as a refusal.
    bool const takes_bytes = !out.may_block || writable_in_time(out, since);
    ssize_t const written = takes_bytes ? put(out, text, length) : -1;
    int const error = takes_bytes ? errno : EAGAIN;
    timespec const now = monotonic_now();
    long const spent = microseconds_between(since, now);
    since = now;
    charge(out.allowance.busy_left_microseconds, spent);
    if (written > 0) {
      text += written;
      length -= static_cast<std::size_t>(written);
      if (length == 0 || given_up(out.allowance)) {
        return;
      }
      poll_said_writable = false;
      pause_microseconds = first_retry_pause_microseconds;
      continue;
    }
    if (written == static_cast<ssize_t>(length)) {
      return;
    }
    if (written < 0 && !is_refusal(error)) {
      return;
    }
    charge(out.allowance.stalled_left_microseconds, spent);
    // A refusal that poll() did not foresee: pause rather than spin.
    bool const unexplained = poll_said_writable && (written == 0 || error != EINTR);
    if (unexplained) {
      long const left = left_of(out.allowance);
      if (left <= 0) {
        return;
      }
      timespec const pause = duration_of(std::min(pause_microseconds, left));
      ::nanosleep(&pause, nullptr);
      pause_microseconds = std::min(2 * pause_microseconds, longest_retry_pause_microseconds);
    }
    long const left = left_of(out.allowance) - microseconds_between(since, monotonic_now());
    if (left <= 0) {
      return;
    }
    pollfd writable{out.fd, POLLOUT, 0};
    timespec const timeout = duration_of(left);
    int const ready = ::ppoll(&writable, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      give_up(out.allowance);
      return;
    }
    poll_said_writable = ready > 0;
  }
}

} // namespace

void open_channels() noexcept {
  // Never O_CREAT: the crash log belongs to the kernel, and where it is
  // missing the report goes to the console alone.
  open_if_closed(crash_log_fd, crash_log_path, O_WRONLY | O_APPEND);
  // Not blocking: a console stopped by flow control, or a serial line
  // waiting for its carrier, must not hold the process. The description
  // is the library's own.
  open_if_closed(console_fd, console_path, O_WRONLY | O_NONBLOCK);
  // With standard error closed, the crash log may have been opened as
  // descriptor 2: then nothing stands in for the console.
  if (console_fd.load(std::memory_order_relaxed) < 0 &&
      crash_log_fd.load(std::memory_order_relaxed) != standard_error_fd) {
    choose_standard_error_route();
  }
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
  if ((console >= 0 || crash_log != standard_error_fd) && !given_up(console_allowance)) {
    write_fully(console >= 0 ? output{console, false, false, console_allowance} : standard_error_output(), text,
                length);
  }
  if (crash_log >= 0 && !given_up(crash_log_allowance)) {
    write_fully({crash_log, false, false, crash_log_allowance}, text, length);
  }
}

void close_channels() noexcept {
  close_if_open(crash_log_fd);
  close_if_open(console_fd);
  close_if_open(standard_error_own_fd);
  standard_error_route.store(route_not_chosen, std::memory_order_relaxed);
}

} // namespace qelcppterminatehandler::detail
