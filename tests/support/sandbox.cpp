#include "sandbox.hpp"

#include "logger_pipe.hpp"
#include "private_outputs.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace sandbox {
namespace {

using private_outputs::check;

constexpr int setup_failed_exit = 77;
// The standard error file's length at the file-size limit. The crash log, a
// file too, stays far below it.
constexpr std::size_t file_size_limit = 64 * 1024;
// A logger that is behind: it starts reading this long after the set-up,
// then takes logger_pipe::bytes_per_millisecond.
constexpr long logger_delay_milliseconds = 50;
// A logger that never reads is read only once the child has ended, or after
// this long: an emulator that announces the child's signal on standard error
// waits for the pipe to take its notice before the child ends.
constexpr long logger_stuck_milliseconds = 6000;
// A logger that trickles takes this much every trickle_milliseconds.
constexpr std::size_t trickle_bytes = 1024;
constexpr double trickle_seconds = 0.1;

bool make_empty_file(std::string const& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// QEMU user emulation announces the signal that ended the program on its
// standard error (and that of each process the program forked); those
// lines are the emulator's, not the program's.
std::string without_emulator_notice(std::string text) {
  static std::regex const notice("qemu: uncaught target signal [0-9]+ \\([^)]*\\)( - core dumped)?\n");
  return std::regex_replace(text, notice, "");
}

// A netlink socket connected to another one whose queue it has filled, as
// a log socket whose reader is stuck: ends[1] writes, ends[0] is the reader,
// which the test reads only once the child has ended (or after a few
// seconds, as a logger that never reads). False on a failure (errno says).
// The protocol is the one for user programs' own messages, which needs no
// privilege; QEMU's user emulation knows only a few others, of which the
// one for device events serves as root.
bool socket_nobody_reads(int ends[2]) {
  int protocol = NETLINK_USERSOCK;
  ends[0] = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (ends[0] < 0) {
    protocol = NETLINK_KOBJECT_UEVENT;
    ends[0] = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  }
  ends[1] = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  socklen_t length = sizeof address;
  if (ends[0] < 0 || ends[1] < 0 || ::bind(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(ends[0], reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(ends[1], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  std::string const filler(logger_pipe::read_size, logger_pipe::filler);
  for (std::size_t size = filler.size(); size > 0; size /= 2) {
    while (::send(ends[1], filler.data(), size, MSG_DONTWAIT) > 0) {
    }
    if (errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

void redirect_standard_error(std::string const& directory, options const& how, int const logger_ends[2]) {
  switch (how.standard_error) {
  case standard_error::closed:
    ::close(2);
    return;
  case standard_error::logger_pipe:
  case standard_error::logger_pipe_keeping_up:
    check(::dup2(logger_ends[1], 2) == 2, "logger pipe as standard error");
    ::close(logger_ends[0]);
    ::close(logger_ends[1]);
    check(how.standard_error == standard_error::logger_pipe_keeping_up || logger_pipe::fill(2, how.logger.non_blocking),
          "fill the logger pipe");
    return;
  case standard_error::socket_nobody_reads:
    check(::dup2(logger_ends[1], 2) == 2, "socket as standard error");
    ::close(logger_ends[0]);
    ::close(logger_ends[1]);
    check(!how.logger.non_blocking || ::fcntl(2, F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK on standard error");
    return;
  case standard_error::broken_pipe: {
    int ends[2];
    check(::pipe(ends) == 0, "pipe");
    ::close(ends[0]);
    check(::dup2(ends[1], 2) == 2, "pipe as standard error");
    ::close(ends[1]);
    return;
  }
  case standard_error::file:
  case standard_error::at_file_size_limit:
    break;
  }
  int const standard_error = ::open((directory + "/stderr").c_str(), O_WRONLY | O_APPEND);
  check(standard_error >= 0 && ::dup2(standard_error, 2) == 2, "redirect standard error");
  ::close(standard_error);
  if (how.standard_error == standard_error::at_file_size_limit) {
    std::string const filler(file_size_limit, '.');
    check(::write(2, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size()), "fill standard error");
    rlimit const limit{file_size_limit, file_size_limit};
    check(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit(RLIMIT_FSIZE)");
  }
}

void set_up_child(std::string const& directory, options const& how, std::string const& console,
                  int const logger_ends[2]) {
  // No core files, unless a case raises the soft limit again for its own.
  rlimit core_files{};
  check(::getrlimit(RLIMIT_CORE, &core_files) == 0, "getrlimit(RLIMIT_CORE)");
  core_files.rlim_cur = 0;
  check(::setrlimit(RLIMIT_CORE, &core_files) == 0, "setrlimit(RLIMIT_CORE)");
  private_outputs::enter({directory, how.console_openable ? console : std::string(), how.crash_log_present});
  // The test runner may have inherited these ignored; the cases need the
  // default action, which ends the process.
  check(::signal(SIGPIPE, SIG_DFL) != SIG_ERR && ::signal(SIGXFSZ, SIG_DFL) != SIG_ERR, "default signal actions");
  redirect_standard_error(directory, how, logger_ends);
}

// A FIFO at path, in the given state; the test keeps its reader's end (if
// any) and reads it once the child has ended.
struct test_fifo {
  int reader = -1;

  bool make(std::string const& path, fifo kind) {
    if (kind == fifo::none) {
      return true;
    }
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) != 0) {
      return false;
    }
    if (kind == fifo::no_reader) {
      return true;
    }
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int const writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool const filled = reader >= 0 && writer >= 0 && logger_pipe::fill(writer, true);
    if (writer >= 0) {
      ::close(writer);
    }
    return filled;
  }

  // What the child wrote, after the filler.
  std::string received() const {
    std::string text;
    if (reader >= 0) {
      logger_pipe::read_available(reader, text, SIZE_MAX);
    }
    return logger_pipe::without_filler(text);
  }

  ~test_fifo() {
    if (reader >= 0) {
      ::close(reader);
    }
  }
};

// A pseudo-terminal, its output stopped or not. The test keeps both ends
// open, so that the terminal and its stopped state last.
struct stopped_terminal {
  int master = -1;
  int slave = -1;
  std::string slave_path;

  bool open(bool stopped) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      return false;
    }
    char const* name = ::ptsname(master);
    if (name == nullptr) {
      return false;
    }
    slave_path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return slave >= 0 && (!stopped || ::tcflow(slave, TCOOFF) == 0) && ::fcntl(master, F_SETFL, O_NONBLOCK) == 0;
  }

  // What the terminal's output passed on.
  std::string received() const {
    std::string text;
    logger_pipe::read_available(master, text, SIZE_MAX);
    return text;
  }

  ~stopped_terminal() {
    for (int fd : {slave, master}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

double seconds_since(timespec const& start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void sleep_milliseconds(long milliseconds) {
  timespec const pause{milliseconds / 1000, milliseconds % 1000 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// Waits for the child, reading the logger pipe (if any) as a logger that is
// behind would, or not before logger_stuck_milliseconds; kills a child that
// outlives the timeout.
void wait_for_child(pid_t pid, options const& how, int logger_read_end, outcome& result, std::string& logged) {
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool const socket = how.standard_error == standard_error::socket_nobody_reads;
  bool const keeping_up = how.standard_error == standard_error::logger_pipe_keeping_up;
  double const reading_starts =
      keeping_up ? 0
                 : static_cast<double>(how.logger.never_reads || socket ? logger_stuck_milliseconds
                                                                        : logger_delay_milliseconds) /
                       1000;
  logger_pipe::slow_reader logger(logger_read_end);
  double next_trickle = reading_starts;
  for (;;) {
    pid_t const ended = ::waitpid(pid, &result.wait_status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) {
      break;
    }
    double const seconds = seconds_since(start);
    if (seconds > how.timeout_seconds) {
      ::kill(pid, SIGKILL);
    }
    if (logger_read_end >= 0 && how.logger.trickles) {
      if (seconds >= next_trickle) {
        logger_pipe::read_available(logger_read_end, logged, trickle_bytes);
        next_trickle += trickle_seconds;
      }
    } else if (logger_read_end >= 0 && seconds >= reading_starts) {
      logger.read_due(logged);
    }
    sleep_milliseconds(1);
  }
  result.seconds = seconds_since(start);
  if (logger_read_end >= 0) {
    // A pipe reads to its end, once the child's copy is closed; a socket
    // has none.
    while (logger_pipe::read_available(logger_read_end, logged, SIZE_MAX) && !socket) {
      sleep_milliseconds(1);
    }
  }
}

template <class Child> outcome run_child(options const& how, Child&& child) {
  char pattern[] = "/tmp/qel-sandbox-XXXXXX";
  char* directory = ::mkdtemp(pattern);
  outcome result;
  if (directory == nullptr) {
    result.skipped = true;
    result.skip_reason = std::string("mkdtemp: ") + std::strerror(errno);
    return result;
  }
  std::string const dir = directory;
  for (char const* name : {"/console", "/crash.log", "/stderr"}) {
    make_empty_file(dir + name);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.skipped = true;
    result.skip_reason = "pipe2 failed";
    return result;
  }
  int logger[2] = {-1, -1};
  bool const through_logger_pipe =
      how.standard_error == standard_error::logger_pipe || how.standard_error == standard_error::logger_pipe_keeping_up;
  if (through_logger_pipe && ::pipe2(logger, O_CLOEXEC) != 0) {
    result.skipped = true;
    result.skip_reason = "pipe2 failed";
    return result;
  }
  if (how.standard_error == standard_error::socket_nobody_reads && !socket_nobody_reads(logger)) {
    result.skipped = true;
    result.skip_reason = std::string("no netlink socket: ") + std::strerror(errno);
    return result;
  }
  stopped_terminal terminal;
  bool const console_terminal = how.console_stopped_terminal || how.console_terminal;
  if (console_terminal && !terminal.open(how.console_stopped_terminal)) {
    result.skipped = true;
    result.skip_reason = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return result;
  }
  test_fifo console_fifo;
  test_fifo crash_log_fifo;
  if (!console_fifo.make(dir + "/console.fifo", how.console_fifo) ||
      !crash_log_fifo.make(dir + "/crash.log", how.crash_log_fifo)) {
    result.skipped = true;
    result.skip_reason = std::string("no FIFO: ") + std::strerror(errno);
    return result;
  }
  std::string const console = console_terminal                 ? terminal.slave_path
                              : how.console_fifo != fifo::none ? dir + "/console.fifo"
                                                               : dir + "/console";
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    try {
      set_up_child(dir, how, console, logger);
    } catch (private_outputs::setup_error const& error) {
      ssize_t const ignored = ::write(report[1], error.what.data(), error.what.size());
      static_cast<void>(ignored);
      ::_exit(setup_failed_exit);
    }
    ::close(report[1]);
    child();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string setup_failure;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    setup_failure.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  std::string logged;
  if (logger[1] >= 0) {
    ::close(logger[1]);
    ::fcntl(logger[0], F_SETFL, O_NONBLOCK);
  }
  wait_for_child(pid, how, logger[0], result, logged);
  if (logger[0] >= 0) {
    ::close(logger[0]);
  }
  if (!setup_failure.empty()) {
    result.skipped = true;
    result.skip_reason = "cannot make a private mount namespace: " + setup_failure;
  }
  result.console = console_terminal                 ? terminal.received()
                   : how.console_fifo != fifo::none ? console_fifo.received()
                                                    : test_support::read_file(dir + "/console");
  result.crash_log =
      how.crash_log_fifo != fifo::none ? crash_log_fifo.received() : test_support::read_file(dir + "/crash.log");
  std::string standard_error = test_support::read_file(dir + "/stderr");
  if (how.standard_error == standard_error::at_file_size_limit) {
    standard_error.erase(0, std::min(standard_error.size(), file_size_limit));
  }
  if (through_logger_pipe || how.standard_error == standard_error::socket_nobody_reads) {
    standard_error = logger_pipe::without_filler(logged);
  }
  result.standard_error = without_emulator_notice(standard_error);
  for (char const* name : {"/console", "/console.fifo", "/crash.log", "/stderr"}) {
    ::unlink((dir + name).c_str());
  }
  ::rmdir((dir + "/real-proc").c_str());
  ::rmdir(dir.c_str());
  return result;
}

} // namespace

bool outcome::aborted() const { return test_support::ended_by_sigabrt(wait_status); }

std::string outcome::describe_end() const { return test_support::describe_end(wait_status); }

outcome run(options const& how, std::function<void()> const& body) {
  return run_child(how, [&] { body(); });
}

outcome run_program(options const& how, char const* const* argv) {
  return run_child(how, [&] {
    ::execvp(argv[0], const_cast<char* const*>(argv));
    std::fprintf(stderr, "execvp %s: %s\n", argv[0], std::strerror(errno));
  });
}

outcome run_target_program(options const& how, std::vector<std::string> const& command) {
  char const* emulator = std::getenv("QEL_EMULATOR");
  std::istringstream emulator_words(emulator != nullptr ? emulator : "");
  std::vector<std::string> words;
  for (std::string word; emulator_words >> word;) {
    words.push_back(word);
  }
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char const*> argv;
  for (std::string const& word : words) {
    argv.push_back(word.c_str());
  }
  argv.push_back(nullptr);
  return run_program(how, argv.data());
}

std::string regex_literal(std::string const& text) {
  static std::regex const special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

bool skips_are_failures() {
  char const* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

} // namespace sandbox
