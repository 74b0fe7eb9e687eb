// Crashes by the fault that its argument names, opted in to the fatal-signal
// report: the host tools must symbolize and sign each real report, one group
// per fault (test_fatal_signals.py).
#undef NDEBUG
#include <qelcppterminatehandler_backtrace.hpp>
#include <qelcppterminatehandler_fatal_signals.hpp>

#include <cassert>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace app {

// The pointer itself is volatile, so the compiler has to load it for each store and cannot treat
// the store as a known null access and drop it.
int* volatile missing = nullptr;
// Volatile keeps the compiler from deciding the recursion, the wait loop or the assert in advance.
volatile bool really = true;
void* volatile block = nullptr;
// Receives the action that was installed before the chaining handler, which then calls it.
struct sigaction saved {};

void print_backtrace_too(void (*print)(char const*)) { qelcppterminatehandler::print_backtrace(print); }

[[gnu::noinline]] void store_through_null() { *missing = 1; }
[[gnu::noinline]] void store_without_callback() { *missing = 2; }
[[gnu::noinline]] void store_under_a_chaining_handler() { *missing = 3; }
[[gnu::noinline]] void check_config() { assert(!really); }

[[gnu::noinline]] void free_twice() {
  block = std::malloc(16);
  std::free(block);
  std::free(block);
  block = nullptr;
}

// The addition after the call and the volatile frame work against turning the recursion into a
// loop, so the stack really runs out.
[[gnu::noinline]] int recurse(int depth) {
  char volatile frame[256];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return really ? recurse(depth + 1) + frame[0] : 0;
}

// The child sends the signal after 100 ms, when the parent is expected to be in pause().
[[gnu::noinline]] void wait_to_be_killed() {
  pid_t const self = ::getpid();
  if (::fork() == 0) {
    ::usleep(100 * 1000);
    ::kill(self, SIGSEGV);
    ::_exit(0);
  }
  while (really) {
    ::pause();
  }
}

// Must run after report_fatal_signals, or saved would not hold the report's handler.
void chain_to_the_report() {
  struct sigaction chaining {};
  chaining.sa_flags = SA_SIGINFO | SA_ONSTACK;
  chaining.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
    saved.sa_sigaction(signal, info, context);
    really = false;
  };
  sigemptyset(&chaining.sa_mask);
  ::sigaction(SIGSEGV, &chaining, &saved);
}

} // namespace app

int main(int argc, char** argv) {
  std::string const fault = argc > 1 ? argv[1] : "";
  qelcppterminatehandler::report_fatal_signals(fault == "no-callback" ? nullptr : app::print_backtrace_too);
  if (fault == "null") {
    app::store_through_null();
  } else if (fault == "no-callback") {
    app::store_without_callback();
  } else if (fault == "chained") {
    app::chain_to_the_report();
    app::store_under_a_chaining_handler();
  } else if (fault == "assert") {
    app::check_config();
  } else if (fault == "double-free") {
    app::free_twice();
  } else if (fault == "overflow") {
    app::recurse(0);
  } else if (fault == "killed") {
    app::wait_to_be_killed();
  }
  // Reached for an unknown fault, or if the chosen one did not end the process.
  return 2;
}
