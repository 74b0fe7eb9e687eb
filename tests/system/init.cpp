// /init of the full-system run's initramfs, on a booted MIPS kernel: mounts
// what the guest needs, loads the crash-log fixture module, runs the cases
// that this guest was given, reports each on the console and powers off.
//
// Every line of its own goes to the console with one write and starts with
// "qel-system: ", so that the host can find it in the serial log:
//   plan <count>                  the cases this guest runs
//   pass <case>[ (skipped: ...)]  or  fail <case>: <reason>
//   console-begin <case>          what the case's program writes to the
//   console-end <case> <hex>      console stands between these two lines;
//                                 <hex> is what must stand there
//   done                          after the last case
// A guest that panics, hangs or stops before "done" fails the run.
//
// Kernel command line: qel.group=<n>. Group 0 runs the console cases; every
// group runs the suite commands of /system/suite.tsv marked with its number
// (lines "<group>\t<name>\t<working directory>\t<program>\t<argument>...").
#include "many_threads_throw.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using test_support::describe_end;
using test_support::read_file;

constexpr char module_path[] = "/lib/modules/qel_crash_log.ko";
constexpr char module_name[] = "qel_crash_log";
constexpr char suite_path[] = "/system/suite.tsv";
constexpr uid_t unprivileged_user = 1000;
constexpr int suite_timeout_seconds = 900;
constexpr int program_timeout_seconds = 60;

void say(std::string const& line) {
  std::string const text = "qel-system: " + line + "\n";
  ssize_t const ignored = ::write(1, text.data(), text.size());
  static_cast<void>(ignored);
}

void write_file(char const* path, std::string const& text) {
  int const fd = ::open(path, O_WRONLY);
  if (fd >= 0) {
    ssize_t const ignored = ::write(fd, text.data(), text.size());
    static_cast<void>(ignored);
    ::close(fd);
  }
}

std::string hex(std::string const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string errno_text(std::string const& what) { return what + ": " + std::strerror(errno); }

bool load_module() {
  int const fd = ::open(module_path, O_RDONLY | O_CLOEXEC);
  bool const loaded = fd >= 0 && ::syscall(SYS_finit_module, fd, "", 0) == 0;
  if (!loaded) {
    say("fail load-module: " + errno_text(module_path));
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return loaded;
}

bool unload_module() {
  if (::syscall(SYS_delete_module, module_name, O_NONBLOCK) != 0) {
    say("fail unload-module: " + errno_text(module_name));
    return false;
  }
  return true;
}

// Waits for the child up to the timeout; then kills its process group.
int wait_or_kill(pid_t child, int timeout_seconds) {
  timespec const tick{0, 20 * 1000 * 1000};
  for (long waited_ms = 0;; waited_ms += 20) {
    int status = 0;
    pid_t const ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      return status;
    }
    if (waited_ms >= timeout_seconds * 1000L) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::nanosleep(&tick, nullptr);
  }
}

struct program_run {
  int status = -1;
  std::string output; // standard output and standard error together
};

program_run run_program(std::vector<std::string> const& argv, std::string const& directory, bool unprivileged,
                        int timeout_seconds) {
  char const output_path[] = "/tmp/program-output";
  ::unlink(output_path);
  int const output = ::open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  pid_t const child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    int const nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    if (::chdir(directory.c_str()) != 0) {
      std::perror("chdir");
      ::_exit(126);
    }
    if (unprivileged &&
        (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_user) != 0 || ::setuid(unprivileged_user) != 0)) {
      std::perror("drop privileges");
      ::_exit(126);
    }
    std::vector<char*> args;
    for (std::string const& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    char* environment[] = {const_cast<char*>("CI=true"), const_cast<char*>("HOME=/tmp"),
                           const_cast<char*>("TMPDIR=/tmp"), const_cast<char*>("QEL_RACE_RUNS=20"), nullptr};
    ::execve(args[0], args.data(), environment);
    std::perror(args[0]);
    ::_exit(127);
  }
  ::close(output);
  program_run run;
  run.status = child < 0 ? -1 : wait_or_kill(child, timeout_seconds);
  run.output = read_file(output_path);
  return run;
}

// The crash log's records as the fixture module kept them, one per write.
std::vector<std::string> crash_log_records() {
  std::string const text = read_file("/proc/qel/test/records");
  std::vector<std::string> records;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t const colon = text.find(':', at);
    if (colon == std::string::npos) {
      break;
    }
    std::size_t const length = std::stoul(text.substr(at, colon - at));
    records.push_back(text.substr(colon + 1, length));
    at = colon + 1 + length + 1;
  }
  return records;
}

std::string joined(std::vector<std::string> const& pieces) {
  std::string text;
  for (std::string const& piece : pieces) {
    text += piece;
  }
  return text;
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string quoted(std::vector<std::string> const& pieces) {
  std::string text;
  for (std::string const& piece : pieces) {
    text += "[" + piece + "]";
  }
  return text;
}

// A program of the build run on the real console, with no sandbox.
struct console_case {
  std::string name;
  std::string program;
  bool unprivileged = false;
  bool module_loaded = true;
  std::vector<std::string> pieces; // the report, one entry per write
  // Then records whose text varies from run to run (an uptime, the throw
  // site's backtrace): at least one, each matching this pattern. The host
  // sees them on the console as they were written.
  char const* varying_records = nullptr;
  std::string argument = {}; // the program's one argument, if any
  int ends_by = SIGABRT;     // the signal that must end the program
};

char const uptime_line[] = R"(app: uptime [0-9]+ s\n)";
char const backtrace_line[] =
    R"(  backtrace:\n|    #[0-9]+ .+\+0x[0-9a-f]+\n|  module: .+ build-id=([0-9a-f]+|none)\n)";

char const fatal_signal_lines[] =
    R"(  process: [0-9]+ '.+/fatal_signal' up [0-9]+\.[0-9]{2} s\n|  thread: [0-9]+ 'worker'\n|)"
    R"(  registers: pc=0x[0-9a-f]{8} ra=0x[0-9a-f]{8} sp=0x[0-9a-f]{8}\n|)"
    R"(  pc in: [0-9a-f]+-[0-9a-f]+ r-xp [0-9a-f]+ .+/fatal_signal\n|  fault address in: no mapping\n|)"
    R"(app: version 4\.2\.0\n|  backtrace:\n|    #[0-9]+ .+\+0x[0-9a-f]+\n|)"
    R"(  module: .+ build-id=([0-9a-f]+|none)\n)";

// The records from the given one on that match the pattern.
std::vector<std::string> matching_records(std::vector<std::string> const& records, std::size_t from,
                                          char const* pattern) {
  std::regex const line(pattern);
  std::vector<std::string> matching;
  for (std::size_t i = from; i < records.size() && std::regex_match(records[i], line); ++i) {
    matching.push_back(records[i]);
  }
  return matching;
}

// One entry per write; no classifier line where the classifier is empty.
std::vector<std::string> report_pieces(std::string const& type, std::string const& what,
                                       std::string const& classifier) {
  std::vector<std::string> pieces = {
      "terminate called after throwing an instance of '", type, "'\n", "  what(): ", what, "\n"};
  if (!classifier.empty()) {
    pieces.insert(pieces.end(), {"  error_classifier: ", classifier, "\n"});
  }
  return pieces;
}

std::vector<console_case> console_cases() {
  std::vector<std::string> const crash_on_purpose =
      report_pieces("std::runtime_error", "configuration file is missing", "example/startup");
  std::vector<std::string> report_with_context =
      report_pieces("std::invalid_argument", "line 3: expected '='", "config/parse");
  report_with_context.emplace_back("app: version 4.2.0\n");
  std::vector<std::string> where_it_threw =
      report_pieces("std::invalid_argument", "port is not a number: 80x80", "settings/load");
  where_it_threw.emplace_back("app: version 4.2.0\n");
  std::vector<std::string> many_threads_report =
      report_pieces("std::runtime_error", many_threads::what, many_threads::classifier);
  many_threads_report.emplace_back("footer\n");
  std::vector<std::string> const mebibyte_what =
      report_pieces("std::runtime_error", std::string(test_support::one_mebibyte, 'w'), "");
  std::vector<std::string> const watchdog = report_pieces("std::runtime_error", "disk full", "service/watchdog-tick");
  return {
      {"console/crash_on_purpose", QEL_EXAMPLE_CRASH_ON_PURPOSE, false, true, crash_on_purpose},
      {"console/report_with_context", QEL_EXAMPLE_REPORT_WITH_CONTEXT, false, true, report_with_context, uptime_line},
      {"console/many_threads", QEL_MANY_THREADS_CRASH, false, true, many_threads_report},
      {"console/where_it_threw", QEL_EXAMPLE_WHERE_IT_THREW, false, true, where_it_threw, backtrace_line},
      {"console/unprivileged_user", QEL_EXAMPLE_CRASH_ON_PURPOSE, true, true, crash_on_purpose},
      {"console/without_crash_log", QEL_EXAMPLE_CRASH_ON_PURPOSE, false, false, crash_on_purpose},
      // The serial line drains slowly and a 1 ms timer interrupts the writes
      // that wait for it.
      {"console/mebibyte_what_and_a_timer", QEL_BUSY_OUTPUT_CRASH, false, true, mebibyte_what, nullptr,
       "mebibyte-what"},
      // A service's standard error: a pipe to its logger, full at the crash.
      {"console/unprivileged_logger_behind_and_a_timer", QEL_BUSY_OUTPUT_CRASH, true, true, watchdog, nullptr,
       "logger-behind"},
      // A fatal signal on a worker thread: reported, and still the signal.
      {"console/fatal_signal",
       QEL_EXAMPLE_FATAL_SIGNAL,
       false,
       true,
       {"fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000\n"},
       fatal_signal_lines,
       {},
       SIGSEGV},
  };
}

void run_console_case(console_case const& c) {
  if (c.module_loaded) {
    write_file("/proc/qel/test/reset", "reset");
  }
  say("console-begin " + c.name);
  std::vector<std::string> argv = {c.program};
  if (!c.argument.empty()) {
    argv.push_back(c.argument);
  }
  program_run const run = run_program(argv, "/tmp", c.unprivileged, program_timeout_seconds);
  std::vector<std::string> const records = c.module_loaded ? crash_log_records() : std::vector<std::string>{};
  std::vector<std::string> pieces = c.pieces;
  if (c.varying_records != nullptr) {
    std::vector<std::string> const varying = matching_records(records, pieces.size(), c.varying_records);
    pieces.insert(pieces.end(), varying.begin(), varying.end());
  }
  std::string const report = joined(pieces);
  // Where the console cannot be opened, the report goes to standard error.
  std::string const console_expected = c.unprivileged ? "" : report;
  say("console-end " + c.name + " " + hex(console_expected));

  std::vector<std::string> problems;
  if (run.status == -1 || !WIFSIGNALED(run.status) || WTERMSIG(run.status) != c.ends_by) {
    problems.push_back(run.status == -1 ? "timed out" : describe_end(run.status));
  }
  std::string const standard_error_expected = c.unprivileged ? report : "";
  if (run.output != standard_error_expected) {
    problems.push_back("standard error was [" + run.output + "]");
  }
  if (c.varying_records != nullptr && pieces.size() == c.pieces.size()) {
    problems.push_back(std::string("no record like ") + c.varying_records + " after the report");
  }
  if (c.module_loaded) {
    if (records != pieces) {
      problems.push_back("crash log records " + quoted(records) + ", expected " + quoted(pieces));
    }
    std::string const opens = read_file("/proc/qel/test/opens");
    std::string const expected_opens = "0" + [] {
      char octal[16];
      // What the file keeps of the library's flags: O_CLOEXEC belongs to
      // the descriptor.
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY));
      return std::string(octal);
    }() + "\n";
    if (opens != expected_opens) {
      problems.push_back("crash log opens with flags [" + one_line(opens) + "], expected [" + one_line(expected_opens) +
                         "]");
    }
  } else if (::access("/proc/qel", F_OK) == 0) {
    problems.emplace_back("/proc/qel exists without the module");
  }
  if (problems.empty()) {
    say("pass " + c.name);
    return;
  }
  std::string reason;
  for (std::string const& problem : problems) {
    reason += (reason.empty() ? "" : "; ") + problem;
  }
  say("fail " + c.name + ": " + reason);
}

// The real serial console stopped by flow control while a program crashes
// on it: the line's buffer takes the start of the report and then nothing.
// The process must still end within the wait that the library allows an
// output (2 s), plus what starting and ending a program takes here; the
// crash log holds the whole report.
constexpr char stopped_console_case[] = "console/stopped_by_flow_control";
constexpr double stopped_console_seconds_at_most = 2 + 2;

double seconds_since(timespec const& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void run_stopped_console_case() {
  write_file("/proc/qel/test/reset", "reset");
  std::vector<std::string> const pieces =
      report_pieces("std::runtime_error", std::string(std::size_t{64} << 10, 'w'), "");
  // Nothing of this process's own may reach the console until it runs again.
  ::tcflow(1, TCOOFF);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  program_run const run = run_program({QEL_BUSY_OUTPUT_CRASH, "long-what"}, "/tmp", false, program_timeout_seconds);
  double const seconds = seconds_since(start);
  ::tcflow(1, TCOON);
  ::tcdrain(1);
  // The start of the report that the line's buffer held ends without a newline.
  ssize_t const ignored = ::write(1, "\n", 1);
  static_cast<void>(ignored);

  std::vector<std::string> problems;
  if (run.status == -1 || !test_support::ended_by_sigabrt(run.status)) {
    problems.push_back(run.status == -1 ? "timed out" : describe_end(run.status));
  }
  if (seconds > stopped_console_seconds_at_most) {
    problems.push_back("ended after " + std::to_string(seconds) + " s, more than " +
                       std::to_string(stopped_console_seconds_at_most));
  }
  if (!run.output.empty()) {
    problems.push_back("standard error was [" + run.output + "]");
  }
  std::vector<std::string> const records = crash_log_records();
  if (joined(records) != joined(pieces)) {
    problems.push_back("the crash log holds " + std::to_string(joined(records).size()) + " bytes, not the " +
                       std::to_string(joined(pieces).size()) + " of the report");
  }
  std::string const figure = " (" + describe_end(run.status) + " after " + std::to_string(seconds) + " s)";
  if (problems.empty()) {
    say(std::string("pass ") + stopped_console_case + figure);
    return;
  }
  std::string reason;
  for (std::string const& problem : problems) {
    reason += (reason.empty() ? "" : "; ") + problem;
  }
  say(std::string("fail ") + stopped_console_case + ": " + reason);
}

std::vector<std::string> split(std::string const& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, separator);) {
    fields.push_back(field);
  }
  return fields;
}

struct suite_command {
  std::string name;
  std::string directory;
  std::vector<std::string> argv;
};

std::vector<suite_command> suite_commands(std::string const& group) {
  std::vector<suite_command> commands;
  std::istringstream lines(read_file(suite_path));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.size() >= 4 && fields[0] == group) {
      commands.push_back({"suite/" + fields[1], fields[2], {fields.begin() + 3, fields.end()}});
    }
  }
  return commands;
}

// The tests that GoogleTest skipped, each with its reason: the line after
// "...: Skipped", then "[  SKIPPED ] Suite.Name (N ms)".
std::string skipped_tests(std::string const& output) {
  std::string skipped;
  std::string reason;
  bool reason_follows = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::string const mark = "[  SKIPPED ] ";
    if (reason_follows) {
      reason = line;
      reason_follows = false;
    } else if (line.size() >= 9 && line.compare(line.size() - 9, 9, ": Skipped") == 0) {
      reason_follows = true;
    } else if (line.rfind(mark, 0) == 0 && line.find(" ms)") != std::string::npos) {
      std::string const name = line.substr(mark.size(), line.find(' ', mark.size()) - mark.size());
      skipped += (skipped.empty() ? "" : "; ") + name + ": " + reason;
    }
  }
  return skipped;
}

void run_suite_command(suite_command const& command) {
  program_run const run = run_program(command.argv, command.directory, false, suite_timeout_seconds);
  if (run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) {
    std::string const skipped = skipped_tests(run.output);
    say("pass " + command.name + (skipped.empty() ? "" : " (skipped: " + skipped + ")"));
    // The bounded waits' figures, as measured on this kernel.
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" s after the crash began") != std::string::npos || line.find(" runs whole") != std::string::npos) {
        say("figure " + command.name + ": " + line);
      }
    }
    return;
  }
  say("fail " + command.name + ": " + (run.status == -1 ? "timed out" : describe_end(run.status)));
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    say("| " + line);
  }
}

std::string kernel_argument(std::string const& name) {
  for (std::string const& word : split(read_file("/proc/cmdline"), ' ')) {
    if (word.rfind(name + "=", 0) == 0) {
      std::string value = word.substr(name.size() + 1);
      value.erase(std::remove(value.begin(), value.end(), '\n'), value.end());
      return value;
    }
  }
  return "";
}

void mount_or_say(char const* source, char const* target, char const* type, char const* options) {
  ::mkdir(target, 0755);
  if (::mount(source, target, type, 0, options) != 0) {
    say("fail mount " + std::string(target) + ": " + std::strerror(errno));
  }
}

} // namespace

int main() {
  mount_or_say("devtmpfs", "/dev", "devtmpfs", nullptr);
  mount_or_say("proc", "/proc", "proc", nullptr);
  mount_or_say("sysfs", "/sys", "sysfs", nullptr);
  // The suite's cases that need a pseudo-terminal open /dev/ptmx.
  mount_or_say("devpts", "/dev/pts", "devpts", nullptr);
  rlimit const no_core_files{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core_files);

  std::string const group = kernel_argument("qel.group");
  std::vector<console_case> const consoles = group == "0" ? console_cases() : std::vector<console_case>{};
  std::vector<suite_command> const suite = suite_commands(group);
  bool const stopped_console = group == "0";
  say("plan " + std::to_string(consoles.size() + (stopped_console ? 1 : 0) + suite.size()));

  if (load_module()) {
    for (console_case const& c : consoles) {
      if (!c.module_loaded && unload_module()) {
        run_console_case(c);
        load_module();
      } else if (c.module_loaded) {
        run_console_case(c);
      }
    }
    if (stopped_console) {
      run_stopped_console_case();
    }
    for (suite_command const& command : suite) {
      run_suite_command(command);
    }
  }
  say("done");
  ::sync();
  ::reboot(RB_POWER_OFF);
  return 0;
}
