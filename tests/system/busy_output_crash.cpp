// Crashes on busy outputs.
//   mebibyte-what  a std::runtime_error whose what() is 1 MiB long, under a
//                  daemon's 1 ms watchdog tick, so that a write blocked on a
//                  busy output is interrupted
//   long-what      one whose what() is 64 KiB long, more than a serial
//                  console's buffer takes, with no timer: nothing
//                  interrupts a write that blocks
//   logger-behind  a short one inside a guard, in a child whose standard
//                  error is a pipe to this process, full when the child
//                  crashes; this process reads it slowly, as a logger that
//                  is behind, then passes on what the child wrote (filler
//                  left out) and ends as the child ended
#include "interval_timer.hpp"
#include "logger_pipe.hpp"
#include "test_support.hpp"

#include <qelcppterminatehandler.hpp>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

[[noreturn]] void crash_under_the_watchdog() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  interval_timer::start_every_millisecond();
  qelcppterminatehandler::error_classifier_guard guard("service/watchdog-tick");
  throw std::runtime_error("disk full");
}

void sleep_milliseconds(long milliseconds) {
  timespec const pause{milliseconds / 1000, milliseconds % 1000 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

int crash_behind_a_slow_logger() {
  int log[2];
  int ready[2];
  if (::pipe(log) != 0 || ::pipe(ready) != 0) {
    return 3;
  }
  pid_t const child = ::fork();
  if (child == 0) {
    ::dup2(log[1], 2);
    ::close(log[0]);
    ::close(log[1]);
    ::close(ready[0]);
    if (!logger_pipe::fill(2, false)) {
      ::_exit(4);
    }
    ::close(ready[1]);
    crash_under_the_watchdog();
  }
  ::close(log[1]);
  ::close(ready[1]);
  char ignored = 0;
  while (::read(ready[0], &ignored, 1) > 0) {
  }
  // Behind: nothing read for a moment, then a few KiB a millisecond.
  sleep_milliseconds(50);
  std::string logged;
  logger_pipe::slow_reader logger(log[0]);
  while (logger.read_due(logged)) {
    sleep_milliseconds(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string const written = logger_pipe::without_filler(logged);
  if (::write(2, written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
    return 5;
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "mebibyte-what") == 0) {
    std::set_terminate(qelcppterminatehandler::terminate_handler);
    std::string what(test_support::one_mebibyte, 'w');
    interval_timer::start_every_millisecond();
    throw std::runtime_error(what);
  }
  if (argc == 2 && std::strcmp(argv[1], "long-what") == 0) {
    std::set_terminate(qelcppterminatehandler::terminate_handler);
    throw std::runtime_error(std::string(std::size_t{64} << 10, 'w'));
  }
  if (argc == 2 && std::strcmp(argv[1], "logger-behind") == 0) {
    return crash_behind_a_slow_logger();
  }
  return 2;
}
