// End-to-end: a stuck console costs its bounded wait whatever the clock
// does. A clock that jumps 40 minutes between two readings must spend the
// allowance, not overflow a 32-bit long into a credit (on the 32-bit
// target); a clock that cannot be read must still leave a bound. The
// program's own clock_gettime (clock_shim.cpp) plays the clock.
#include "clock_shim.hpp"
#include "report_case.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// How long the library lets one output keep the report waiting without
// taking a byte (report_channels.cpp), and what a loaded two-core machine,
// or user emulation, adds to it.
constexpr double stalled_output_seconds = 2;
constexpr double slack_seconds = 1;

struct clock_case {
  char const* name;
  clock_shim::behaviour behaviour;
};

void PrintTo(clock_case const& c, std::ostream* out) { *out << c.name; }

class ClockOfAStuckReport : public ::testing::TestWithParam<clock_case> {};

TEST_P(ClockOfAStuckReport, EndsWithinTheBoundAndTheCrashLogGetsEveryByte) {
  sandbox::options how;
  how.console_stopped_terminal = true;
  how.timeout_seconds = 20;
  clock_shim::behaviour const behaviour = GetParam().behaviour;
  sandbox::outcome const result = sandbox::run(how, [behaviour] {
    clock_shim::clock_behaviour = behaviour;
    throw_disk_full();
  });
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  EXPECT_TRUE(result.aborted()) << result.describe_end();
  std::printf("%s: ended %.3f s after the crash began\n", GetParam().name, result.seconds);
  EXPECT_LE(result.seconds, stalled_output_seconds + slack_seconds);
  EXPECT_TRUE(same_bytes("the crash log", result.crash_log, disk_full_report));
  EXPECT_LT(result.console.size(), disk_full_report.size());
  EXPECT_EQ(disk_full_report.compare(0, result.console.size(), result.console), 0);
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockOfAStuckReport,
                         ::testing::Values(clock_case{"JumpsFortyMinutes", clock_shim::behaviour::jumps_forty_minutes},
                                           clock_case{"Fails", clock_shim::behaviour::fails}),
                         [](::testing::TestParamInfo<clock_case> const& info) { return info.param.name; });

} // namespace
