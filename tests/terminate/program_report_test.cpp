// End-to-end: whole programs — the examples and a consumer built against the
// installed library — run in the sandbox, and the reports they leave.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

struct program_case {
  char const* name;
  char const* path;
  std::string report_pattern; // matched against the whole console text
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages; without
// it, it would dump the struct's raw bytes.
void PrintTo(program_case const& c, std::ostream* out) { *out << c.name; }

using sandbox::regex_literal;

// The consumer adds the backtrace of its throw site, from the installed header.
std::string const consumer_report =
    regex_literal("terminate called after throwing an instance of 'std::runtime_error'\n"
                  "  what(): consumer failed\n"
                  "  error_classifier: consumer/work\n"
                  "consumer: built against the installed library\n"
                  "  backtrace:\n") +
    R"((    #[0-9]+ [^\n]+\+0x[0-9a-f]+\n)+(  module: [^\n]+ build-id=([0-9a-f]+|none)\n)+)";

class ProgramReport : public ::testing::TestWithParam<program_case> {};

TEST_P(ProgramReport, LeavesItsReportOnBothOutputsAndAborts) {
  program_case const& c = GetParam();
  sandbox::outcome const result = sandbox::run_target_program({}, {c.path});
  // Comes before the expectations, so that a machine without a usable sandbox skips the test and
  // does not fail it.
  SANDBOX_SKIP_IF_UNAVAILABLE(result);
  EXPECT_TRUE(result.aborted()) << result.describe_end();
  // regex_match must cover the whole text, so a stray line before or after the report fails the
  // test too.
  EXPECT_TRUE(std::regex_match(result.console, std::regex(c.report_pattern))) << result.console;
  // Uptime and addresses differ between runs but not between the outputs of one run, so the crash
  // log is compared with the console byte for byte.
  EXPECT_EQ(result.crash_log, result.console);
  // Standard error is only the fallback for a console that does not open; here it must stay empty.
  EXPECT_EQ(result.standard_error, "");
}

// Must stay below consumer_report: namespace-scope objects in one file are initialised in order of
// definition, and the last two entries copy that string.
std::vector<program_case> const programs = {
    {"CrashOnPurposeExample", QEL_EXAMPLE_CRASH_ON_PURPOSE,
     regex_literal("terminate called after throwing an instance of 'std::runtime_error'\n"
                   "  what(): configuration file is missing\n"
                   "  error_classifier: example/startup\n")},
    {"ReportWithContextExample", QEL_EXAMPLE_REPORT_WITH_CONTEXT,
     regex_literal("terminate called after throwing an instance of 'std::invalid_argument'\n"
                   "  what(): line 3: expected '='\n"
                   "  error_classifier: config/parse\n"
                   "app: version 4.2.0\n") +
         R"(app: uptime [0-9]+ s\n)"},
    {"ConsumerThroughFindPackage", QEL_CONSUMER_FIND_PACKAGE, consumer_report},
    {"ConsumerThroughPkgConfig", QEL_CONSUMER_PKG_CONFIG, consumer_report},
};

// The name becomes part of the test's name, so it must be unique in the list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramReport, ::testing::ValuesIn(programs),
                         [](::testing::TestParamInfo<program_case> const& info) { return info.param.name; });

} // namespace
