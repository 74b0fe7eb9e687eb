// End-to-end: every byte of the report arrives on outputs that are busy when
// the process dies: a logger's pipe that is full (blocking or not), a write
// interrupted by a timer signal, a piece that the kernel takes in parts; and
// an output that never drains costs a bounded wait, not the process's end
// or the other output's copy.
#include "abort_clock.hpp"
#include "hung_callback.hpp"
#include "interval_timer.hpp"
#include "report_case.hpp"
#include "test_support.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

using qelcppterminatehandler::error_classifier_guard;

using test_support::one_mebibyte;

std::string const watchdog_report = report_of("std::runtime_error", "disk full", "service/watchdog-tick");
std::string const mebibyte_report = report_of("std::runtime_error", std::string(one_mebibyte, 'w'));

// An unprivileged service: the console does not open, so its text goes to
// standard error, a pipe to the service's logger.
sandbox::options logger(bool non_blocking, bool never_reads = false) {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = sandbox::standard_error::logger_pipe;
  how.logger = {non_blocking, never_reads};
  return how;
}

void crash_under_the_watchdog() {
  interval_timer::start_every_millisecond();
  error_classifier_guard guard("service/watchdog-tick");
  throw_disk_full();
}

void crash_with_a_mebibyte_what() {
  std::string what(one_mebibyte, 'w');
  interval_timer::start_every_millisecond();
  throw_uncaught(what);
}

sandbox::options logger_keeping_up() {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = sandbox::standard_error::logger_pipe_keeping_up;
  return how;
}

std::vector<report_case> busy_output_cases() {
  return {
      // The usual case, through the library's own non-blocking description
      // of the pipe.
      {"LoggerKeepingUp", crash_under_the_watchdog, watchdog_report, outputs::standard_error_and_crash_log,
       logger_keeping_up()},
      {"BlockingLoggerBehindAndATimer", crash_under_the_watchdog, watchdog_report,
       outputs::standard_error_and_crash_log, logger(false)},
      {"NonBlockingLoggerBehind", crash_under_the_watchdog, watchdog_report, outputs::standard_error_and_crash_log,
       logger(true)},
      {"MebibyteWhatThroughASlowLoggerAndATimer", crash_with_a_mebibyte_what, mebibyte_report,
       outputs::standard_error_and_crash_log, logger(false)},
      {"MebibyteWhatThroughASlowNonBlockingLogger", crash_with_a_mebibyte_what, mebibyte_report,
       outputs::standard_error_and_crash_log, logger(true)},
      {"MebibyteWhatOnTheConsoleAndATimer", crash_with_a_mebibyte_what, mebibyte_report},
  };
}

INSTANTIATE_TEST_SUITE_P(BusyOutput, TerminateReport, ::testing::ValuesIn(busy_output_cases()), case_name);

// How long the library lets one output keep the report waiting without
// taking a byte, over the whole crash, and how long a thread that
// terminates while another reports waits for that report
// (report_channels.cpp, terminate_handler.cpp).
constexpr double stalled_output_seconds = 2;
constexpr double other_thread_wait_seconds = 5;
// What a loaded two-core machine, or user emulation, adds to a bound.
constexpr double slack_seconds = 1;

void sleep_seconds(long seconds) {
  timespec remaining{seconds, 0};
  while (::nanosleep(&remaining, &remaining) != 0) {
  }
}

// A daemon's slow watchdog: a tick longer than the wait that the library
// allows an output, without SA_RESTART.
void crash_under_a_slow_watchdog() {
  struct sigaction action = {};
  action.sa_handler = interval_timer::on_tick;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval const every_three_seconds{{3, 0}, {3, 0}};
  setitimer(ITIMER_REAL, &every_three_seconds, nullptr);
  error_classifier_guard guard("service/watchdog-tick");
  throw_disk_full();
}

// No timer: nothing interrupts a write that blocks.
void crash_in_the_service() {
  error_classifier_guard guard("service/watchdog-tick");
  throw_disk_full();
}

// Another thread fails a second after the first, while its report waits
// on the stuck output.
void crash_and_a_second_thread_a_second_later() {
  std::thread([] {
    sleep_seconds(1);
    throw std::runtime_error("second failure");
  }).detach();
  crash_in_the_service();
}

// The first report's callback hangs: a second thread, failing a second
// later, ends the process after its wait, without waiting on the stuck
// output again.
void callback_hangs_and_a_second_thread_a_second_later() {
  qelcppterminatehandler::register_callback(hung_callback::print_and_hang);
  crash_and_a_second_thread_a_second_later();
}

// A daemon that dropped its privileges after its supervisor, as root, gave
// it a pipe for standard error: the process may no longer open that pipe
// again through /proc. The crash log stays writable for it.
void crash_without_privileges_and_a_second_thread_a_second_later() {
  constexpr uid_t nobody = 65534;
  ::chmod("/proc/qel/crash.log", 0666);
  if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
    std::_Exit(3);
  }
  crash_and_a_second_thread_a_second_later();
}

sandbox::options stuck_socket(bool non_blocking) {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = sandbox::standard_error::socket_nobody_reads;
  how.logger.non_blocking = non_blocking;
  return how;
}

sandbox::options stopped_console() {
  sandbox::options how;
  how.console_stopped_terminal = true;
  return how;
}

struct stuck_case {
  char const* name;
  sandbox::options how;
  std::function<void()> body = crash_in_the_service;
  // From the crash to abort(), at most (before the slack).
  double seconds_to_abort = stalled_output_seconds;
  std::string crash_log = watchdog_report;
};

void PrintTo(stuck_case const& c, std::ostream* out) { *out << c.name; }

class StuckOutput : public ::testing::TestWithParam<stuck_case> {};

TEST_P(StuckOutput, CostsABoundedWaitAndTheCrashLogGetsEveryByte) {
  stuck_case const& c = GetParam();
  abort_clock::clock const clock;
  sandbox::outcome const result = sandbox::run(c.how, [&] {
    clock.start();
    c.body();
  });
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  EXPECT_TRUE(result.aborted()) << result.describe_end();
  double const seconds_to_abort = clock.seconds_to_abort();
  EXPECT_GE(seconds_to_abort, 0) << "abort() never came; the child ended after " << result.seconds << " s";
  EXPECT_LE(seconds_to_abort, c.seconds_to_abort + slack_seconds);
  std::printf("%s: abort() %.3f s after the crash began\n", c.name, seconds_to_abort);
  EXPECT_TRUE(same_bytes("the crash log", result.crash_log, c.crash_log));
  // The stuck output holds a strict prefix: one that took the whole report
  // once the test read it at last was waited for without bound.
  bool const console_stuck = c.how.console_stopped_terminal;
  std::string const& stuck = console_stuck ? result.console : result.standard_error;
  EXPECT_TRUE(same_bytes(console_stuck ? "standard error" : "the console",
                         console_stuck ? result.standard_error : result.console, ""));
  EXPECT_LT(stuck.size(), c.crash_log.size());
  EXPECT_EQ(c.crash_log.compare(0, stuck.size(), stuck), 0) << "the stuck output is not a prefix: " << stuck;
}

INSTANTIATE_TEST_SUITE_P(
    BusyOutput, StuckOutput,
    ::testing::Values(
        stuck_case{"BlockingLoggerThatNeverReadsAndATimer", logger(false, true), crash_under_the_watchdog},
        stuck_case{"NonBlockingLoggerThatNeverReads", logger(true, true), crash_under_the_watchdog},
        stuck_case{"BlockingLoggerThatNeverReadsAndASlowTimer", logger(false, true), crash_under_a_slow_watchdog},
        stuck_case{"NonBlockingSocketThatRefusesWhilePollSaysWritable", stuck_socket(true)},
        stuck_case{"BlockingSocketNobodyReads", stuck_socket(false)},
        stuck_case{"ConsoleStoppedByFlowControl", stopped_console()},
        stuck_case{"BlockingLoggerThatNeverReadsAndASecondThread", logger(false, true),
                   crash_and_a_second_thread_a_second_later},
        stuck_case{"BlockingLoggerThatCannotBeOpenedAgainAndASecondThread", logger(false, true),
                   crash_without_privileges_and_a_second_thread_a_second_later},
        stuck_case{"BlockingLoggerThatNeverReadsAHungCallbackAndASecondThread", logger(false, true),
                   callback_hangs_and_a_second_thread_a_second_later, 1 + other_thread_wait_seconds,
                   watchdog_report + hung_callback::line + "terminate called recursively\n"}),
    [](::testing::TestParamInfo<stuck_case> const& info) { return info.param.name; });

} // namespace
