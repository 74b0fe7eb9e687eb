// Standard error as a pipe to a logger that is behind: full of filler when
// the program starts, then read a few KiB at a time. Used by the sandbox and
// by the booted target's /init.
#ifndef QELCPPTERMINATEHANDLER_TESTS_LOGGER_PIPE_HPP
#define QELCPPTERMINATEHANDLER_TESTS_LOGGER_PIPE_HPP

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace logger_pipe {

// No report starts with it.
constexpr char filler = '.';
constexpr std::size_t read_size = 4 * 1024;
// How fast a logger that is behind takes what is written.
constexpr std::size_t bytes_per_millisecond = 4 * 1024;

// Writes filler into the pipe's write end until it takes no more, then
// leaves the end blocking or not as asked. False on a failure (errno says).
inline bool fill(int fd, bool non_blocking) {
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return false;
  }
  std::string const text(read_size, filler);
  for (std::size_t size = text.size(); size > 0; size /= 2) {
    while (::write(fd, text.data(), size) > 0) {
    }
    if (errno != EAGAIN) {
      return false;
    }
  }
  return ::fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags) == 0;
}

// Appends what a non-blocking read end has now, at most limit bytes; false
// at the pipe's end or on a failure.
inline bool read_available(int fd, std::string& into, std::size_t limit) {
  char buffer[read_size];
  while (limit > 0) {
    ssize_t const n = ::read(fd, buffer, std::min(limit, sizeof buffer));
    if (n == 0) {
      return false;
    }
    if (n < 0) {
      return errno == EAGAIN || errno == EINTR;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    limit -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at bytes_per_millisecond on average from its first call, however
// long the caller's sleeps between calls turn out to be.
class slow_reader {
public:
  explicit slow_reader(int fd) : fd_(fd) {}

  // Reads what is due by now; false at the pipe's end or on a failure.
  bool read_due(std::string& into) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (!started_) {
      start_ = now;
      started_ = true;
    }
    long const elapsed_ms = (now.tv_sec - start_.tv_sec) * 1000L + (now.tv_nsec - start_.tv_nsec) / 1000000L;
    std::size_t const due = (static_cast<std::size_t>(elapsed_ms) + 1) * bytes_per_millisecond;
    std::size_t const before = into.size();
    bool const open = due <= taken_ || read_available(fd_, into, due - taken_);
    taken_ += into.size() - before;
    return open;
  }

private:
  int fd_;
  bool started_ = false;
  timespec start_{};
  std::size_t taken_ = 0;
};

// What the program wrote, after the filler.
inline std::string without_filler(std::string const& logged) {
  return logged.substr(std::min(logged.size(), logged.find_first_not_of(filler)));
}

} // namespace logger_pipe

#endif
