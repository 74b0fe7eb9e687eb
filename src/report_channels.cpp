#include "report_channels.hpp"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qelcppterminatehandler::detail {
namespace {

constexpr char crash_log_path[] = "/proc/qel/crash.log";
constexpr char console_path[] = "/dev/console";
constexpr int standard_error_fd = 2;

// Below 0 means "not open". Atomic because a thread that gives up waiting for
// a stuck report closes the channels while the reporting thread may still
// print; relaxed, since nothing else is published through them.
std::atomic<int> crash_log_fd{-1};
std::atomic<int> console_fd{-1};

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

// A dying process has nowhere better to report to, so a failed or short
// write is neither retried nor reported.
void write_once(int fd, char const* text, std::size_t length) noexcept {
  ssize_t const ignored = ::write(fd, text, length);
  static_cast<void>(ignored);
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
  if (console >= 0 || crash_log != standard_error_fd) {
    write_once(console >= 0 ? console : standard_error_fd, text, length);
  }
  if (crash_log >= 0) {
    write_once(crash_log, text, length);
  }
}

void close_channels() noexcept {
  close_if_open(crash_log_fd);
  close_if_open(console_fd);
}

} // namespace qelcppterminatehandler::detail
