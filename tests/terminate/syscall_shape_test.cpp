// The crash path's system calls, as a real tracer sees them: the signals of
// failed writes blocked, two opens with exact flags, one write per report
// piece per destination, the crash log closed before the console, and
// nothing else but what abort() makes.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct syscall {
  std::string name;
  std::string arguments;
  std::string result;
};

std::vector<syscall> read_trace(std::string const& path) {
  static std::regex const line(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(\S+).*$)");
  std::vector<syscall> calls;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      calls.push_back({match[1], match[2], match[3]});
    }
  }
  return calls;
}

bool is_open(syscall const& call) { return call.name == "open" || call.name == "openat"; }

::testing::AssertionResult opens_exactly(syscall const& call, std::string const& path_and_flags) {
  if (is_open(call) && std::regex_match(call.arguments, std::regex("(AT_FDCWD, )?" + path_and_flags))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << call.name << "(" << call.arguments << ") does not open " << path_and_flags;
}

// Traces the probe in the sandbox; the trace file lives outside it.
struct traced_run {
  sandbox::outcome outcome;
  std::vector<syscall> calls;
};

traced_run trace_probe(char const* mode, sandbox::options const& how = {}) {
  char trace_path[] = "/tmp/qel-trace-XXXXXX";
  int const fd = ::mkstemp(trace_path);
  ::close(fd);
  char const* const argv[] = {QEL_STRACE, "-f", "-qq", "-s", "4096", "-o", trace_path, QEL_CRASH_PROBE, mode, nullptr};
  traced_run run{sandbox::run_program(how, argv), read_trace(trace_path)};
  ::unlink(trace_path);
  return run;
}

std::string strace_quoted(std::string const& text) {
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return quoted + "\"";
}

class SyscallShape : public ::testing::Test {
protected:
  void SetUp() override {
    // Looked for when the test runs: the target's own machine has no tracer.
    if (std::string(QEL_STRACE).empty() || ::access(QEL_STRACE, X_OK) != 0) {
      GTEST_SKIP() << "strace is not installed";
    }
    if (QEL_TARGET_IS_EMULATED) {
      GTEST_SKIP() << "a host tracer sees the emulator's system calls, not the program's";
    }
  }
};

TEST_F(SyscallShape, LoadingAndExitingOpensNeitherPath) {
  traced_run const run = trace_probe("exit");
  SANDBOX_SKIP_IF_UNAVAILABLE(run.outcome);
  ASSERT_FALSE(run.calls.empty());
  for (syscall const& call : run.calls) {
    EXPECT_EQ(call.arguments.find("/dev/console"), std::string::npos) << call.name << "(" << call.arguments << ")";
    EXPECT_EQ(call.arguments.find("/proc/qel"), std::string::npos) << call.name << "(" << call.arguments << ")";
  }
  EXPECT_TRUE(WIFEXITED(run.outcome.wait_status) && WEXITSTATUS(run.outcome.wait_status) == 0)
      << run.outcome.describe_end();
  EXPECT_EQ(run.outcome.console, "");
  EXPECT_EQ(run.outcome.crash_log, "");
}

// The calls after the probe's marker.
std::vector<syscall> crash_path_calls(std::vector<syscall> const& calls) {
  auto call = calls.begin();
  while (call != calls.end() && call->arguments.find("/crash-path-begins") == std::string::npos) {
    ++call;
  }
  return call == calls.end() ? std::vector<syscall>{} : std::vector<syscall>(call + 1, calls.end());
}

bool is_stat(syscall const& call) {
  return call.name == "fstat" || call.name == "newfstatat" || call.name == "fstat64" || call.name == "statx";
}

// The console does not open: one fstat() of standard error decides how it
// is written, then each piece takes one write per output. A regular file is
// written as it is; a pipe through a non-blocking description of the
// process's own, closed with the channels.
struct standard_error_case {
  char const* name;
  sandbox::standard_error kind;
  std::vector<std::string> opened; // after fstat(2): what the library opens
  bool through_own_description;
};

class StandardErrorShape : public SyscallShape, public ::testing::WithParamInterface<standard_error_case> {};

TEST_P(StandardErrorShape, OneWritePerPiecePerOutput) {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = GetParam().kind;
  traced_run const run = trace_probe("report", how);
  SANDBOX_SKIP_IF_UNAVAILABLE(run.outcome);
  std::string crash_log_fd;
  std::string standard_error_fd = "2";
  std::vector<std::string> seen;
  for (syscall const& call : crash_path_calls(run.calls)) {
    std::string const first_argument = call.arguments.substr(0, call.arguments.find(','));
    if (is_open(call)) {
      bool const crash_log = call.arguments.find("/proc/qel/crash.log") != std::string::npos;
      if (crash_log) {
        crash_log_fd = call.result;
      } else if (call.arguments.find("/proc/self/fd/2") != std::string::npos) {
        standard_error_fd = call.result;
      }
      seen.push_back(std::string("open ") + (crash_log ? "crash log" : call.arguments) +
                     (call.result.rfind('-', 0) == 0 ? " fails" : ""));
    } else if (is_stat(call)) {
      seen.push_back("fstat " + first_argument);
    } else if (call.name == "write" || call.name == "close") {
      seen.push_back(call.name + " " + first_argument);
    }
  }
  std::vector<std::string> expected = {
      "open crash log", R"(open AT_FDCWD, "/dev/console", O_WRONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC fails)", "fstat 2"};
  expected.insert(expected.end(), GetParam().opened.begin(), GetParam().opened.end());
  for (int piece = 0; piece < 11; ++piece) {
    expected.push_back("write " + standard_error_fd);
    expected.push_back("write " + crash_log_fd);
  }
  expected.push_back("close " + crash_log_fd);
  if (GetParam().through_own_description) {
    EXPECT_NE(standard_error_fd, "2");
    expected.push_back("close " + standard_error_fd);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(run.outcome.aborted()) << run.outcome.describe_end();
}

INSTANTIATE_TEST_SUITE_P(
    SyscallShape, StandardErrorShape,
    ::testing::Values(standard_error_case{"AFile", sandbox::standard_error::file, {}, false},
                      standard_error_case{
                          "ALoggerPipe",
                          sandbox::standard_error::logger_pipe_keeping_up,
                          {R"(open AT_FDCWD, "/proc/self/fd/2", O_WRONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC)"},
                          true}),
    [](::testing::TestParamInfo<standard_error_case> const& info) { return info.param.name; });

// A whole report to an output that refuses while poll() says it is
// writable costs a bounded number of system calls, not a spin.
TEST_F(SyscallShape, StuckOutputCostsFewCalls) {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = sandbox::standard_error::socket_nobody_reads;
  how.logger.non_blocking = true;
  traced_run const run = trace_probe("report", how);
  SANDBOX_SKIP_IF_UNAVAILABLE(run.outcome);
  std::vector<syscall> const calls = crash_path_calls(run.calls);
  std::size_t on_standard_error = 0;
  for (syscall const& call : calls) {
    if (call.arguments.rfind("2,", 0) == 0 || call.arguments.rfind("[{fd=2,", 0) == 0) {
      ++on_standard_error;
    }
  }
  std::printf("crash path with a stuck standard error: %zu system calls, %zu of them on standard error\n", calls.size(),
              on_standard_error);
  EXPECT_GT(on_standard_error, 0U);
  EXPECT_LE(calls.size(), 1000U);
  EXPECT_TRUE(run.outcome.aborted()) << run.outcome.describe_end();
}

TEST_F(SyscallShape, CrashPathMakesOnlyTheReportsCalls) {
  traced_run const run = trace_probe("report");
  SANDBOX_SKIP_IF_UNAVAILABLE(run.outcome);

  auto call = run.calls.begin();
  while (call != run.calls.end() && call->arguments.find("/crash-path-begins") == std::string::npos) {
    ++call;
  }
  ASSERT_NE(call, run.calls.end()) << "no marker in the trace";
  ++call;

  // What abort() makes, and the allocator and the loader's lock while the
  // exception is thrown; the alternate stack of the handler that ends a
  // fault in the report by SIGABRT.
  std::set<std::string> const others = {"rt_sigprocmask", "rt_sigaction", "getpid", "gettid",     "tgkill", "brk",
                                        "mmap",           "munmap",       "futex",  "sigaltstack"};
  while (call != run.calls.end() && call->name != "rt_sigprocmask" && others.count(call->name) == 1) {
    ++call;
  }
  // The handler's first call: on this thread alone, the signals that a
  // failed write raises, and the one that stops a background job's write
  // to a terminal, are blocked, so that none can end or stop the process
  // before the report is out.
  ASSERT_NE(call, run.calls.end());
  EXPECT_EQ(call->name + "(" + call->arguments + ")", "rt_sigprocmask(SIG_BLOCK, [PIPE TTOU XFSZ], NULL, 8)");
  ++call;

  std::vector<syscall> report_calls;
  for (; call != run.calls.end(); ++call) {
    if (is_open(*call) || call->name == "write" || call->name == "close") {
      report_calls.push_back(*call);
    } else {
      EXPECT_EQ(others.count(call->name), 1U) << "unexpected " << call->name << "(" << call->arguments << ")";
    }
  }

  ASSERT_GE(report_calls.size(), 2U);
  std::string const crash_log_fd = report_calls[0].result;
  std::string const console_fd = report_calls[1].result;
  // Exactly these flags: never O_CREAT, since the crash log is the kernel's;
  // neither waits for a reader nor a carrier, becomes the controlling
  // terminal, or passes to a program that the process starts.
  EXPECT_TRUE(
      opens_exactly(report_calls[0], R"("/proc/qel/crash.log", O_WRONLY\|O_NOCTTY\|O_APPEND\|O_NONBLOCK\|O_CLOEXEC)"));
  EXPECT_TRUE(opens_exactly(report_calls[1], R"("/dev/console", O_WRONLY\|O_NOCTTY\|O_NONBLOCK\|O_CLOEXEC)"));

  std::vector<std::string> const pieces = {"terminate called after throwing an instance of '",
                                           "std::runtime_error",
                                           "'\n",
                                           "  what(): ",
                                           "probe failed",
                                           "\n",
                                           "  error_classifier: ",
                                           "probe/work",
                                           "\n",
                                           "probe: line one\n",
                                           "probe: line two\n"};
  std::vector<std::string> expected;
  for (std::string const& piece : pieces) {
    for (std::string const& fd : {console_fd, crash_log_fd}) {
      expected.push_back("write " + fd + ", " + strace_quoted(piece) + ", " + std::to_string(piece.size()));
    }
  }
  expected.push_back("close " + crash_log_fd);
  expected.push_back("close " + console_fd);
  std::vector<std::string> seen;
  for (auto it = report_calls.begin() + 2; it != report_calls.end(); ++it) {
    seen.push_back(it->name + " " + it->arguments);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(run.outcome.aborted()) << run.outcome.describe_end();
}

} // namespace
