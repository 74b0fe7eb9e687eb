/*
 * Runs each table row in the sandbox and checks how the child ended and what all three outputs
 * received.
 */
#include "report_case.hpp"

TEST_P(TerminateReport, WritesExactlyTheExpectedBytesAndAborts) {
  report_case const& c = GetParam();
  sandbox::outcome const result = sandbox::run(c.how, c.body);
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  // The three flags turn the row's place into one expectation per output. For console_only, the
  // console must hold the report while the crash log and standard error must be empty, so a stray
  // byte fails too.
  bool const on_console = c.where == outputs::console_and_crash_log || c.where == outputs::console_only;
  bool const on_standard_error =
      c.where == outputs::standard_error_and_crash_log || c.where == outputs::standard_error_only;
  bool const in_crash_log = c.where == outputs::console_and_crash_log ||
                            c.where == outputs::standard_error_and_crash_log || c.where == outputs::crash_log_only;
  EXPECT_TRUE(result.aborted()) << result.describe_end();
  EXPECT_TRUE(same_bytes("the console", result.console, on_console ? c.report : ""));
  EXPECT_TRUE(same_bytes("the crash log", result.crash_log, in_crash_log ? c.report : ""));
  EXPECT_TRUE(same_bytes("standard error", result.standard_error, on_standard_error ? c.report : ""));
}
