#include "report_channels.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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
// this report before it ends the process itself (other_report_wait.hpp).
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
// Where the clock cannot be read (a seccomp filter on a kernel without the
// vDSO clock), every wait is taken to last as long as it may, and may last
// at most this long: the waits are counted instead of timed.
constexpr long uncounted_wait_microseconds = 100000;
constexpr long microseconds_per_millisecond = 1000;
constexpr long nanoseconds_per_microsecond = 1000;
constexpr long microseconds_per_second = 1000000;
constexpr std::int64_t nanoseconds_per_second = 1000000000;

// Below 0 means "not open". Atomic because another terminating thread may
// print its line while the reporting thread still prints; relaxed, since
// nothing else is published through them. Constant-initialized: the
// library has no start-up code.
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
// is given up. The console's is that of whatever stands in for it. A wait
// takes its whole length from both before it starts and gives back what it
// did not use once it ends: a signal handler that enters the terminate
// handler again meanwhile finds that time spent, and a wait that never
// ends keeps it.
struct output_state {
  std::atomic<long> stalled_left_microseconds;
  std::atomic<long> busy_left_microseconds;
  std::atomic<bool> abandoned;
  // The last byte written was not a line's end: a report cut there.
  std::atomic<bool> line_open;
};
constexpr long stalled_allowance_microseconds = stalled_output_wait_milliseconds * microseconds_per_millisecond;
constexpr long busy_allowance_microseconds = busy_output_wait_milliseconds * microseconds_per_millisecond;
output_state crash_log_state{{stalled_allowance_microseconds}, {busy_allowance_microseconds}, {false}, {false}};
output_state console_state{{stalled_allowance_microseconds}, {busy_allowance_microseconds}, {false}, {false}};

void renew(output_state& state) noexcept {
  state.stalled_left_microseconds.store(stalled_allowance_microseconds, std::memory_order_relaxed);
  state.busy_left_microseconds.store(busy_allowance_microseconds, std::memory_order_relaxed);
  state.abandoned.store(false, std::memory_order_relaxed);
  state.line_open.store(false, std::memory_order_relaxed);
}

long left_of(output_state const& state) noexcept {
  return std::min(state.stalled_left_microseconds.load(std::memory_order_relaxed),
                  state.busy_left_microseconds.load(std::memory_order_relaxed));
}

bool given_up(output_state const& state) noexcept {
  return state.abandoned.load(std::memory_order_relaxed) || left_of(state) <= 0;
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
      int const own = ::open(standard_error_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  output_state* state;
};

output standard_error_output() noexcept {
  int const own = standard_error_own_fd.load(std::memory_order_relaxed);
  int const route = standard_error_route.load(std::memory_order_relaxed);
  return {own >= 0 ? own : standard_error_fd, route == route_send_to_socket, route == route_write_when_writable,
          &console_state};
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

bool monotonic_now(timespec& now) noexcept { return ::clock_gettime(CLOCK_MONOTONIC, &now) == 0; }

// Rounded up, so that no pass is free, and at most `longest`: in 64 bits,
// since a 32-bit long holds only 35 minutes of microseconds, and a clock
// that jumped, or a process stopped for long, must spend an allowance, not
// credit it.
long microseconds_between(timespec const& from, timespec const& to, long longest) noexcept {
  std::int64_t const nanoseconds = (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * nanoseconds_per_second +
                                   (static_cast<std::int64_t>(to.tv_nsec) - from.tv_nsec);
  std::int64_t const microseconds = (nanoseconds + nanoseconds_per_microsecond - 1) / nanoseconds_per_microsecond;
  return static_cast<long>(std::clamp<std::int64_t>(microseconds, 1, longest));
}

timespec duration_of(long microseconds) noexcept {
  return {static_cast<time_t>(microseconds / microseconds_per_second),
          (microseconds % microseconds_per_second) * nanoseconds_per_microsecond};
}

void charge(output_state& state, long stalled_microseconds, long busy_microseconds) noexcept {
  state.stalled_left_microseconds.fetch_sub(stalled_microseconds, std::memory_order_relaxed);
  state.busy_left_microseconds.fetch_sub(busy_microseconds, std::memory_order_relaxed);
}

struct wait_result {
  int ready; // as ppoll() returns it
  int error; // errno where ready < 0
  long spent_microseconds;
};

// Waits within what is left of the output's allowances, at most `longest`:
// until poll() says that the output takes bytes, or, without `writable`, a
// pause. The time spent is charged to both allowances.
wait_result wait_within_allowance(output const& out, pollfd* writable, long longest) noexcept {
  long const left = left_of(*out.state);
  if (left <= 0 || out.state->abandoned.load(std::memory_order_relaxed)) {
    return {0, 0, 0};
  }
  timespec before{};
  bool const timed = monotonic_now(before);
  long const planned = std::min({left, longest, timed ? left : uncounted_wait_microseconds});
  charge(*out.state, planned, planned);
  timespec const timeout = duration_of(planned);
  int const ready = ::ppoll(writable, writable != nullptr ? 1 : 0, &timeout, nullptr);
  int const error = errno;
  timespec after{};
  long const spent = timed && monotonic_now(after) ? microseconds_between(before, after, planned) : planned;
  charge(*out.state, spent - planned, spent - planned);
  return {ready, error, spent};
}

bool is_refusal(int error) noexcept { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Writes all of the text. Normally that is one write(); a write that the
// output took in part is continued with the rest, and one that a signal
// interrupted or a full output refused is repeated once poll() says that
// the output takes bytes, within the output's allowances. All the time
// spent is charged to the busy allowance; waits that end without the
// output taking a byte to the stalled one as well. Any other failure loses
// this piece on this output: a dying process has nowhere better to report
// it.
void write_fully(output const& out, char const* text, std::size_t length) noexcept {
  constexpr long unbounded = busy_allowance_microseconds;
  // An output that may block is written only once it takes bytes.
  bool poll_said_writable = false;
  long pause_microseconds = first_retry_pause_microseconds;
  // Waited since the last write: stalled time unless the next write takes
  // bytes.
  long waited_microseconds = 0;
  for (;;) {
    ssize_t written = -1;
    int error = EAGAIN;
    if (!out.may_block || poll_said_writable) {
      timespec before{};
      bool const timed = monotonic_now(before);
      written = put(out, text, length);
      error = errno;
      timespec after{};
      long const spent = timed && monotonic_now(after) ? microseconds_between(before, after, unbounded) : 0;
      charge(*out.state, written > 0 ? -waited_microseconds : spent, spent);
      waited_microseconds = 0;
    }
    if (written > 0) {
      out.state->line_open.store(text[written - 1] != '\n', std::memory_order_relaxed);
      text += written;
      length -= static_cast<std::size_t>(written);
      if (length == 0 || given_up(*out.state)) {
        return;
      }
      pause_microseconds = first_retry_pause_microseconds;
      poll_said_writable = false;
      if (!out.may_block) {
        continue;
      }
    } else {
      if (written == static_cast<ssize_t>(length)) {
        return;
      }
      if (written < 0 && !is_refusal(error)) {
        return;
      }
      // A refusal that poll() did not foresee: pause rather than spin.
      if (poll_said_writable && (written == 0 || error != EINTR)) {
        waited_microseconds = wait_within_allowance(out, nullptr, pause_microseconds).spent_microseconds;
        pause_microseconds = std::min(2 * pause_microseconds, longest_retry_pause_microseconds);
      }
    }
    if (given_up(*out.state)) {
      return;
    }
    pollfd writable{out.fd, POLLOUT, 0};
    wait_result const waited = wait_within_allowance(out, &writable, unbounded);
    if (waited.ready < 0 && waited.error != EINTR) {
      out.state->abandoned.store(true, std::memory_order_relaxed);
      return;
    }
    waited_microseconds += waited.spent_microseconds;
    poll_said_writable = waited.ready > 0;
  }
}

// The console's output, or its stand-in's; false where there is none: with
// standard error closed, the crash log may have been opened as descriptor
// 2, and the console's fallback would then write everything twice into the
// crash log.
bool console_output(output& out) noexcept {
  int const console = console_fd.load(std::memory_order_relaxed);
  if (console >= 0) {
    out = {console, false, false, &console_state};
    return true;
  }
  if (crash_log_fd.load(std::memory_order_relaxed) == standard_error_fd) {
    return false;
  }
  out = standard_error_output();
  return true;
}

void print_to(output const& out, char const* text, std::size_t length, bool on_a_line_of_its_own) noexcept {
  if (given_up(*out.state)) {
    return;
  }
  if (on_a_line_of_its_own && out.state->line_open.load(std::memory_order_relaxed)) {
    write_fully(out, "\n", 1);
  }
  write_fully(out, text, length);
}

void print(char const* text, bool on_a_line_of_its_own) noexcept {
  if (text == nullptr) {
    text = "";
  }
  std::size_t const length = std::strlen(text);
  output console{standard_error_fd, false, false, &console_state};
  if (console_output(console)) {
    print_to(console, text, length, on_a_line_of_its_own);
  }
  int const crash_log = crash_log_fd.load(std::memory_order_relaxed);
  if (crash_log >= 0) {
    print_to({crash_log, false, false, &crash_log_state}, text, length, on_a_line_of_its_own);
  }
}

} // namespace

void open_channels() noexcept {
  // Never O_CREAT: the crash log belongs to the kernel, and where it is
  // missing the report goes to the console alone. Not blocking, like the
  // console: a crash log that cannot take the report at once (a FIFO that
  // a container or a test harness bound there, with no reader or a stuck
  // one) is given up within the same allowances.
  open_if_closed(crash_log_fd, crash_log_path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Not blocking: a console stopped by flow control, or a serial line
  // waiting for its carrier, must not hold the process. The description
  // is the library's own; it never becomes the process's controlling
  // terminal, and a program that the dying process starts does not
  // inherit it.
  open_if_closed(console_fd, console_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // With standard error closed, the crash log may have been opened as
  // descriptor 2: then nothing stands in for the console.
  if (console_fd.load(std::memory_order_relaxed) < 0 &&
      crash_log_fd.load(std::memory_order_relaxed) != standard_error_fd) {
    choose_standard_error_route();
  }
}

void report_print(char const* text) noexcept { print(text, false); }

void report_print_on_a_line_of_its_own(char const* text) noexcept { print(text, true); }

void renew_allowances() noexcept {
  renew(crash_log_state);
  renew(console_state);
}

void close_channels() noexcept {
  close_if_open(crash_log_fd);
  close_if_open(console_fd);
  close_if_open(standard_error_own_fd);
  standard_error_route.store(route_not_chosen, std::memory_order_relaxed);
}

} // namespace qelcppterminatehandler::detail
