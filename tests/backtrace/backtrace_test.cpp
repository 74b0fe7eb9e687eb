// End-to-end: the throw site's backtrace in the crash log, and its
// symbolized form. The probe throws from a known line, two calls of its own
// deep; symbolized on the host, the first frames must name the throwing
// function and its callers, in order, with their files and lines.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct expected_frame {
  char const* function; // as addr2line names it
  char const* source;   // holds "// frame: <function's last name>" on the line
};

struct backtrace_case {
  char const* name;
  char const* how;     // the probe's argument
  char const* program; // the probe, or its stripped copy
  std::vector<std::string> symbolizer_options;
  std::vector<expected_frame> frames;
};

void PrintTo(backtrace_case const& c, std::ostream* out) { *out << c.name; }

std::string basename_of(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// The line of the marker comment for this function in its source.
int marker_line(expected_frame const& frame) {
  std::string function = frame.function;
  std::string const marker = "// frame: " + function.substr(function.rfind(':') + 1);
  std::ifstream in(frame.source);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.size() >= marker.size() && line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
      return number;
    }
  }
  return -1;
}

using sandbox::regex_literal;

sandbox::outcome run_probe(char const* program, char const* how) {
  return sandbox::run_target_program({}, {program, how});
}

// The symbolizer is a host tool (Python and llvm-symbolizer): where it
// cannot run, as on the target's own machine, only the raw backtrace is
// checked.
bool symbolizer_runs() {
  return ::access("/usr/bin/python3", X_OK) == 0 && ::access("/usr/bin/llvm-symbolizer", X_OK) == 0 &&
         ::access(QEL_SYMBOLIZER, R_OK) == 0;
}

struct symbolized {
  int exit_status;
  std::string text;
};

symbolized symbolize(std::string const& crash_log, std::vector<std::string> const& options) {
  char path[] = "/tmp/qel-crash-log-XXXXXX";
  int const fd = ::mkstemp(path);
  ssize_t const written = ::write(fd, crash_log.data(), crash_log.size());
  static_cast<void>(written);
  ::close(fd);
  std::string command = std::string("/usr/bin/python3 ") + QEL_SYMBOLIZER;
  for (std::string const& option : options) {
    command += " '" + option + "'";
  }
  command += std::string(" '") + path + "' 2>&1";
  symbolized result{-1, ""};
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
      result.text.append(buffer, n);
    }
    result.exit_status = ::pclose(out);
  }
  ::unlink(path);
  return result;
}

// Per frame number, the outermost function at its address: the last of its
// lines (the others name functions inlined into it).
std::map<int, std::string> outermost_functions(std::string const& text) {
  static std::regex const frame_line(R"(^    #([0-9]+) (?:\(inlined by\) )?(.*)$)");
  std::map<int, std::string> frames;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, frame_line)) {
      frames[std::stoi(match[1])] = match[2];
    }
  }
  return frames;
}

class Backtrace : public ::testing::TestWithParam<backtrace_case> {};

TEST_P(Backtrace, NamesTheThrowSiteAndItsCallers) {
  backtrace_case const& c = GetParam();
  sandbox::outcome const result = run_probe(c.program, c.how);
  SANDBOX_SKIP_IF_UNAVAILABLE(result);
  EXPECT_TRUE(result.aborted()) << result.describe_end();
  EXPECT_EQ(result.crash_log, result.console);
  EXPECT_EQ(result.standard_error, "");

  // The raw lines: the backtrace after the report, each frame in a module
  // of the process, and the program's module with its build ID.
  std::string const& log = result.crash_log;
  std::size_t const backtrace_at = log.find("\n  backtrace:\n    #0 ");
  ASSERT_NE(backtrace_at, std::string::npos) << log;
  EXPECT_EQ(log.rfind("terminate called after throwing an instance of '", 0), 0U) << log;
  EXPECT_NE(log.find("  module: " + std::string(c.program) + " build-id="), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\n    #2 [^\n]+\\+0x[0-9a-f]+\n"))) << log;

  if (!symbolizer_runs()) {
    GTEST_SKIP() << "the symbolizer is a host tool (Python, llvm-symbolizer): raw backtrace checked only";
  }
  symbolized const out = symbolize(log, c.symbolizer_options);
  EXPECT_EQ(out.exit_status, 0) << out.text;
  std::map<int, std::string> const frames = outermost_functions(out.text);
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    expected_frame const& frame = c.frames[i];
    int const line = marker_line(frame);
    ASSERT_GT(line, 0) << "no marker for " << frame.function << " in " << frame.source;
    std::regex const expected(regex_literal(frame.function) + R"(\(.*\) at .*/)" +
                              regex_literal(basename_of(frame.source)) + ":" + std::to_string(line) +
                              R"(( \(discriminator [0-9]+\))?)");
    auto const seen = frames.find(static_cast<int>(i));
    ASSERT_NE(seen, frames.end()) << "no frame #" << i << " in:\n" << out.text;
    EXPECT_TRUE(std::regex_match(seen->second, expected)) << "frame #" << i << " is " << seen->second << ", expected "
                                                          << frame.function << " at line " << line << "; symbolized:\n"
                                                          << out.text;
  }
}

expected_frame const throw_here{"probe::throw_here", QEL_BACKTRACE_PROBE_SOURCE};
expected_frame const read_past_end{"probe::read_past_end", QEL_BACKTRACE_PROBE_SOURCE};
expected_frame const call_thrower{"probe::call_thrower", QEL_BACKTRACE_PROBE_SOURCE};
expected_frame const enter{"probe::enter", QEL_BACKTRACE_PROBE_SOURCE};
expected_frame const throw_in_library{"probe_library::throw_in_library", QEL_PROBE_LIBRARY_SOURCE};

std::vector<backtrace_case> const cases = {
    {"FromTheProgram", "program", QEL_BACKTRACE_PROBE, {}, {throw_here, call_thrower, enter}},
    {"FromASharedLibrary", "library", QEL_BACKTRACE_PROBE, {}, {throw_in_library, call_thrower, enter}},
    {"VectorAtOutOfRange", "vector_at", QEL_BACKTRACE_PROBE, {}, {read_past_end, call_thrower, enter}},
    {"EveryAllocationFailing", "out_of_memory", QEL_BACKTRACE_PROBE, {}, {throw_here, call_thrower, enter}},
    {"SixtyFourKiBStack", "small_stack", QEL_BACKTRACE_PROBE, {}, {throw_here, call_thrower, enter}},
    {"StrippedWithDebugFilesByBuildId",
     "library",
     QEL_STRIPPED_BACKTRACE_PROBE,
     {"--debug-dir", QEL_BACKTRACE_DEBUG_DIR},
     {throw_in_library, call_thrower, enter}},
};

INSTANTIATE_TEST_SUITE_P(ThrowSite, Backtrace, ::testing::ValuesIn(cases),
                         [](::testing::TestParamInfo<backtrace_case> const& info) { return info.param.name; });

// Without the debug files, a stripped module's frames come through as they
// were, each with the reason; the symbolizer itself succeeds.
TEST(BacktraceSymbolizer, MissingDebugFileGivesTheReason) {
  sandbox::outcome const result = run_probe(QEL_STRIPPED_BACKTRACE_PROBE, "library");
  SANDBOX_SKIP_IF_UNAVAILABLE(result);
  if (!symbolizer_runs()) {
    GTEST_SKIP() << "the symbolizer is a host tool (Python, llvm-symbolizer)";
  }
  char empty[] = "/tmp/qel-no-debug-XXXXXX";
  ASSERT_NE(::mkdtemp(empty), nullptr);
  symbolized const out = symbolize(result.crash_log, {"--debug-dir", empty, "--sysroot", empty});
  ::rmdir(empty);
  EXPECT_EQ(out.exit_status, 0) << out.text;
  // The stripped file itself carries the build ID, but no source lines:
  // its frames are not symbolized, or (where its own symbols name the
  // functions, as on MIPS) named without lines; with the reason either way.
  std::string const reason = "file for build ID "; // "no file ...", "no debug file ..."
  int count = 0;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("    #") == 0) {
      EXPECT_EQ(line.find("backtrace_probe.cpp"), std::string::npos) << line;
      EXPECT_EQ(line.find("probe_library.cpp"), std::string::npos) << line;
      count += line.find(reason) != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GE(count, 2) << out.text;
  EXPECT_NE(out.text.find("terminate called after throwing an instance of 'std::runtime_error'\n"), std::string::npos);
}

} // namespace
