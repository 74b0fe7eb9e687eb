// End-to-end: every byte of the report arrives on outputs that are busy when
// the process dies: a logger's pipe that is full (blocking or not), a write
// interrupted by a timer signal, a piece that the kernel takes in parts; and
// an output that never drains costs a bounded wait, not the process's end
// or the other output's copy.
#include "interval_timer.hpp"
#include "report_case.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qelcppterminatehandler::error_classifier_guard;

constexpr std::size_t one_mebibyte = std::size_t{1} << 20;
// Ample for the wait the library allows a stuck output, and for the test's
// late read of a logger that never reads, under emulation too.
constexpr double stuck_output_seconds_at_most = 15;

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

std::vector<report_case> busy_output_cases() {
  return {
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

struct stuck_case {
  char const* name;
  sandbox::options how;
};

void PrintTo(stuck_case const& c, std::ostream* out) { *out << c.name; }

class StuckOutput : public ::testing::TestWithParam<stuck_case> {};

TEST_P(StuckOutput, CostsABoundedWaitAndTheCrashLogGetsEveryByte) {
  sandbox::outcome const result = sandbox::run(GetParam().how, crash_under_the_watchdog);
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  EXPECT_TRUE(result.aborted()) << result.describe_end();
  EXPECT_LT(result.seconds, stuck_output_seconds_at_most);
  EXPECT_TRUE(same_bytes("the crash log", result.crash_log, watchdog_report));
  EXPECT_TRUE(same_bytes("the console", result.console, ""));
  // A strict prefix: an output that took the whole report once the test
  // read it at last was waited for without bound.
  EXPECT_LT(result.standard_error.size(), watchdog_report.size());
  EXPECT_EQ(watchdog_report.compare(0, result.standard_error.size(), result.standard_error), 0)
      << "standard error is not a prefix of the report: " << result.standard_error;
}

INSTANTIATE_TEST_SUITE_P(BusyOutput, StuckOutput,
                         ::testing::Values(stuck_case{"BlockingLoggerThatNeverReadsAndATimer", logger(false, true)},
                                           stuck_case{"NonBlockingLoggerThatNeverReads", logger(true, true)}),
                         [](::testing::TestParamInfo<stuck_case> const& info) { return info.param.name; });

} // namespace
