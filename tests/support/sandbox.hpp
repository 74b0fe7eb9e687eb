// Runs a piece of code in a forked child that sees the test's own files at
// the library's fixed paths (private_outputs.hpp): a file of the test at
// /dev/console, another at /proc/qel/crash.log. The child's standard error
// goes to a third file, or to a pipe that the test reads as a logger would.
#ifndef QELCPPTERMINATEHANDLER_TESTS_SANDBOX_HPP
#define QELCPPTERMINATEHANDLER_TESTS_SANDBOX_HPP

#include <functional>
#include <string>
#include <vector>

namespace sandbox {

// What the child's standard error is.
enum class standard_error {
  file,               // the test's third file
  closed,             // no descriptor 2
  broken_pipe,        // a pipe whose reader is gone: a write raises SIGPIPE
  at_file_size_limit, // the third file, already as long as RLIMIT_FSIZE allows:
                      // a write raises SIGXFSZ
  logger_pipe,        // a pipe, already full when the child's code starts,
                      // that the test reads as options::logger says
  // A datagram (netlink) socket whose reader's queue is full: it refuses
  // (EAGAIN) while poll() says it is writable. O_NONBLOCK as
  // logger::non_blocking says; read as a logger that never reads.
  socket_nobody_reads,
  // A pipe, empty when the child's code starts, to a logger that keeps up:
  // the test reads it as bytes arrive.
  logger_pipe_keeping_up,
};

// How the test reads the logger pipe.
struct logger {
  bool non_blocking = false; // O_NONBLOCK on the pipe's (or socket's) write end
  bool never_reads = false;  // read only once the child has ended (or after
                             // a few seconds, see sandbox.cpp)
  bool trickles = false;     // read a KiB every 100 ms: a slow serial line
};

// A FIFO in place of a file of the test.
enum class fifo {
  none,
  never_read, // full of filler, with a reader that reads only once the child has ended
  no_reader,  // nobody has it open for reading
};

struct options {
  bool console_openable = true;  // false: an empty tmpfs over /dev
  bool crash_log_present = true; // false: /proc/qel/crash.log does not exist
  sandbox::standard_error standard_error = standard_error::file;
  sandbox::logger logger = {};
  // The console a pseudo-terminal whose output is stopped (tcflow TCOOFF), as
  // a serial console stopped by flow control; outcome::console is what its
  // other end received.
  bool console_stopped_terminal = false;
  // The console a pseudo-terminal whose output flows; outcome::console is
  // what its other end received.
  bool console_terminal = false;
  sandbox::fifo console_fifo = fifo::none; // never_read only
  sandbox::fifo crash_log_fifo = fifo::none;
  // A child still running this long after its set-up is killed.
  int timeout_seconds = 120;
};

struct outcome {
  bool skipped = false;
  std::string skip_reason;
  int wait_status = 0;
  std::string console;
  std::string crash_log;
  std::string standard_error; // what the child wrote there
  double seconds = 0;         // from the end of the set-up to the child's end

  bool aborted() const;
  std::string describe_end() const;
};

// Runs body in the child; body is expected to end the process.
outcome run(options const& how, std::function<void()> const& body);

// Replaces the child with a program (argv[0], searched in PATH) run the same way.
outcome run_program(options const& how, char const* const* argv);

// Runs a program of the build (command[0], then its arguments) the same way:
// under the emulator that QEL_EMULATOR names where the build is for another
// machine, directly where it is not set (on the machine itself).
outcome run_target_program(options const& how, std::vector<std::string> const& command);

// The text as a regular expression that matches exactly it.
std::string regex_literal(std::string const& text);

// True where a skipped case must fail the run (CI=true).
bool skips_are_failures();

} // namespace sandbox

// Skips the current test with the sandbox's reason, or fails it under CI.
#define SANDBOX_SKIP_IF_UNAVAILABLE(result)                                                                            \
  do {                                                                                                                 \
    if ((result).skipped) {                                                                                            \
      if (sandbox::skips_are_failures()) {                                                                             \
        FAIL() << "sandbox unavailable under CI: " << (result).skip_reason;                                            \
      }                                                                                                                \
      GTEST_SKIP() << (result).skip_reason;                                                                            \
    }                                                                                                                  \
  } while (false)

#endif
