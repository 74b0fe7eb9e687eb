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
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using qelcppterminatehandler::error_classifier_guard;

using test_support::one_mebibyte;

// A case whose wait has no bound is ended this long after its start: the
// options of such a case, from those given.
constexpr int unbounded_case_timeout_seconds = 30;

sandbox::options unbounded_case(sandbox::options how = {}) {
  how.timeout_seconds = unbounded_case_timeout_seconds;
  return how;
}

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

sandbox::options crash_log_fifo_without_reader() {
  sandbox::options how = unbounded_case();
  how.crash_log_fifo = sandbox::fifo::no_reader;
  return how;
}

sandbox::options console_terminal() {
  sandbox::options how = unbounded_case();
  how.console_terminal = true;
  return how;
}

// What the job's session leader exits with when the job stopped instead of
// ending.
constexpr int job_stopped_exit = 5;
constexpr int job_wait_seconds = 10;

// A shell's background job on the console, which is the session's terminal
// with tostop set (on a device the serial console is the shell's terminal):
// a background job's write to it raises SIGTTOU, which stops the job. The
// session leader reports the job's end as its own, or exits with
// job_stopped_exit when the job stopped.
void crash_in_a_background_job() {
  if (::setsid() < 0) {
    std::_Exit(3);
  }
  int const terminal = ::open("/dev/console", O_RDWR);
  termios settings{};
  if (terminal < 0 || ::tcgetattr(terminal, &settings) != 0) {
    std::_Exit(3);
  }
  settings.c_lflag |= TOSTOP;
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (::tcsetattr(terminal, TCSANOW, &settings) != 0) {
    std::_Exit(3);
  }
  pid_t const job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    throw_disk_full();
  }
  int status = 0;
  for (int waited = 0; waited < job_wait_seconds * 100; ++waited) {
    pid_t const ended = ::waitpid(job, &status, WNOHANG | WUNTRACED);
    if (ended == job && WIFSTOPPED(status)) {
      ::kill(job, SIGKILL);
      std::_Exit(job_stopped_exit);
    }
    if (ended == job) {
      if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
      }
      std::_Exit(4);
    }
    timespec const pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(job, SIGKILL);
  std::_Exit(job_stopped_exit);
}

constexpr char child_ended_line[] = "app: the child ended by SIGABRT\n";

// Once: the child's own report calls the callback too.
bool child_forked = false;

void fork_and_wait_for_a_failing_child(void (*print)(char const*)) {
  if (child_forked) {
    return;
  }
  child_forked = true;
  pid_t const child = ::fork();
  if (child == 0) {
    try {
      throw std::runtime_error("in the child");
    } catch (...) {
      std::terminate();
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  print(test_support::ended_by_sigabrt(status) ? child_ended_line : "app: the child did not abort\n");
}

void fork_a_failing_child_from_the_callback() {
  qelcppterminatehandler::register_callback(fork_and_wait_for_a_failing_child);
  throw_disk_full();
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
      // Opening it must not wait for a reader: it is given up at once.
      {"CrashLogAFifoWithoutReader", throw_disk_full, disk_full_report, outputs::console_only,
       crash_log_fifo_without_reader()},
      {"BackgroundJobWithTostopOnTheConsolesTerminal", crash_in_a_background_job, disk_full_report,
       outputs::console_and_crash_log, console_terminal()},
      // The callback forks a child that fails while the report is written:
      // the child writes a whole report of its own.
      {"ChildForkedDuringTheReport", fork_a_failing_child_from_the_callback,
       disk_full_report + report_of("std::runtime_error", "in the child") + child_ended_line},
  };
}

INSTANTIATE_TEST_SUITE_P(BusyOutput, TerminateReport, ::testing::ValuesIn(busy_output_cases()), case_name);

// How long the library lets one output keep the report waiting without
// taking a byte, over the whole crash, and how long a thread that
// terminates while another reports waits for that report
// (report_channels.cpp, terminate_handler.cpp).
constexpr double stalled_output_seconds = 2;
constexpr double busy_output_seconds = 10;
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
  sandbox::options how = unbounded_case();
  how.console_stopped_terminal = true;
  return how;
}

// Both outputs FIFOs whose readers never read.
sandbox::options console_and_crash_log_stuck() {
  sandbox::options how = unbounded_case();
  how.console_fifo = sandbox::fifo::never_read;
  how.crash_log_fifo = sandbox::fifo::never_read;
  return how;
}

sandbox::options standard_error_and_crash_log_stuck() {
  sandbox::options how = unbounded_case(logger(false, true));
  how.crash_log_fifo = sandbox::fifo::never_read;
  return how;
}

// A daemon's watchdog whose handler ends a process that seems hung, every
// 1.5 s, while the report waits on a stuck console: each entry is
// recursive, and none may have a fresh allowance. With SA_NODEFER the
// handler is entered again inside itself.
template <int flags> void crash_under_a_terminating_watchdog() {
  struct sigaction action = {};
  action.sa_handler = [](int) { std::terminate(); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(SIGALRM, &action, nullptr);
  itimerval const every_one_and_a_half_seconds{{1, 500000}, {1, 500000}};
  setitimer(ITIMER_REAL, &every_one_and_a_half_seconds, nullptr);
  crash_in_the_service();
}

struct stuck_case {
  char const* name;
  sandbox::options how;
  std::function<void()> body = crash_in_the_service;
  // From the crash to abort(), at most (before the slack).
  double seconds_to_abort = stalled_output_seconds;
  std::string crash_log = watchdog_report;
  // The crash log is stuck too: it holds a strict prefix of crash_log.
  bool crash_log_stuck = false;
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
  // A stuck output holds a strict prefix: one that took the whole report
  // once the test read it at last was waited for without bound.
  if (c.crash_log_stuck) {
    EXPECT_LT(result.crash_log.size(), c.crash_log.size());
    EXPECT_EQ(c.crash_log.compare(0, result.crash_log.size(), result.crash_log), 0)
        << "the crash log is not a prefix: " << result.crash_log;
  } else {
    EXPECT_TRUE(same_bytes("the crash log", result.crash_log, c.crash_log));
  }
  bool const console_stuck = c.how.console_stopped_terminal || c.how.console_fifo != sandbox::fifo::none;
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
                   watchdog_report + hung_callback::line + "terminate called recursively\n"},
        stuck_case{"ConsoleAndCrashLogFifosThatNeverRead", console_and_crash_log_stuck(), crash_in_the_service,
                   2 * stalled_output_seconds, watchdog_report, true},
        stuck_case{"BlockingLoggerAndCrashLogFifoThatNeverRead", standard_error_and_crash_log_stuck(),
                   crash_in_the_service, 2 * stalled_output_seconds, watchdog_report, true},
        stuck_case{"ConsoleStuckAndAWatchdogThatTerminates", stopped_console(), crash_under_a_terminating_watchdog<0>,
                   stalled_output_seconds, "terminate called recursively\n"},
        stuck_case{"ConsoleStuckAndAWatchdogThatTerminatesWithoutDeferring", stopped_console(),
                   crash_under_a_terminating_watchdog<SA_NODEFER>, stalled_output_seconds,
                   "terminate called recursively\n"}),
    [](::testing::TestParamInfo<stuck_case> const& info) { return info.param.name; });

} // namespace

namespace {

// A program whose SIGABRT handler writes a dump file: the descriptor it
// opens must not be one that a report still writes to.
char const* dump_path = nullptr;
constexpr char dump_text[] = "dump\n";

void write_a_dump(int) {
  int const dump = ::open(dump_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ssize_t const ignored = ::write(dump, dump_text, sizeof dump_text - 1);
  static_cast<void>(ignored);
  // Writing the rest of a dump takes a while.
  timespec const pause{1, 0};
  ::nanosleep(&pause, nullptr);
  ::close(dump);
}

// The first thread's 1 MiB what() trickles out through a slow logger for
// longer than a second thread, failing a second later, waits for it.
void crash_with_a_trickling_report_and_a_second_thread() {
  struct sigaction action = {};
  action.sa_handler = write_a_dump;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  std::thread([] {
    sleep_seconds(1);
    throw std::runtime_error("second failure");
  }).detach();
  throw_uncaught(std::string(one_mebibyte, 'w'));
}

TEST(CutReport, SecondThreadLeavesTheReportsDescriptorsAloneAndStartsItsLineOnALineOfItsOwn) {
  char path[] = "/tmp/qel-dump-XXXXXX";
  int const made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  dump_path = path;
  sandbox::options how = unbounded_case(logger(false));
  how.logger.trickles = true;
  sandbox::outcome const result = sandbox::run(how, crash_with_a_trickling_report_and_a_second_thread);
  std::string const dump = test_support::read_file(path);
  ::unlink(path);
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  EXPECT_TRUE(result.aborted()) << result.describe_end();
  std::printf("ended %.3f s after the crash began; the dump file holds %zu bytes, the crash log %zu\n", result.seconds,
              dump.size(), result.crash_log.size());
  EXPECT_LE(result.seconds, 1 + other_thread_wait_seconds + 2 * busy_output_seconds + slack_seconds);
  EXPECT_TRUE(same_bytes("the dump file", dump, dump_text));
  // The first report was cut after the what label, while the slow logger
  // took its text.
  EXPECT_TRUE(same_bytes("the crash log", result.crash_log,
                         "terminate called after throwing an instance of 'std::runtime_error'\n  what(): \n"
                         "terminate called recursively\n"));
}

} // namespace
