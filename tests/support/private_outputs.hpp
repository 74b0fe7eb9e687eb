// The private outputs of a test: a private mount namespace, entered by the
// calling process, in which a file of the test is bound over /dev/console and
// a tmpfs on /proc holds qel/crash.log (bound to another file of the test)
// beside links to the real /proc entries. The sandbox's children and the
// program run_with_private_outputs (for the scripts and the host tools'
// tests) both make it here.
#ifndef QELCPPTERMINATEHANDLER_TESTS_PRIVATE_OUTPUTS_HPP
#define QELCPPTERMINATEHANDLER_TESTS_PRIVATE_OUTPUTS_HPP

#include <string>

namespace private_outputs {

struct layout {
  // Holds crash.log, the file bound at /proc/qel/crash.log, and gets the
  // directory real-proc, where the real /proc stays visible.
  std::string directory;
  // The file bound over /dev/console; empty: an empty tmpfs over /dev, so
  // that the console cannot be opened.
  std::string console;
  bool crash_log_present = true; // false: /proc/qel/crash.log does not exist
};

// A step that failed, with the system's reason.
struct setup_error {
  std::string what;
};

// Throws setup_error naming the step, with errno's reason, unless ok.
void check(bool ok, std::string const& step);

// Enters the namespace (as root, or else through a user namespace of its
// own, which a process of one thread only can make) and lays out the
// outputs. Throws setup_error.
void enter(layout const& outputs);

} // namespace private_outputs

#endif
