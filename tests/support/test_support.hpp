// Helpers that every kind of test shares: the sandboxed cases, the programs
// they run, the backtrace probe and the booted target's /init.
#ifndef QELCPPTERMINATEHANDLER_TESTS_TEST_SUPPORT_HPP
#define QELCPPTERMINATEHANDLER_TESTS_TEST_SUPPORT_HPP

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <pthread.h>
#include <sys/wait.h>

namespace test_support {

// Texts this long cross every buffer between the library and its outputs.
constexpr std::size_t one_mebibyte = std::size_t{1} << 20;

// Small enough that a thread's stack use shows: a crash report on it must
// still be whole.
constexpr std::size_t small_stack_bytes = 64 * 1024;

// The whole file, or an empty text where it cannot be read.
inline std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a child ended, from its wait status. The signal by name first:
// numbers differ between machines (SIGXFSZ is 25 on x86_64, 31 on MIPS).
inline std::string describe_end(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    int const signal = WTERMSIG(wait_status);
    char const* name = sigabbrev_np(signal);
    return std::string("killed by SIG") + (name != nullptr ? name : "?") + " (signal " + std::to_string(signal) + ")";
  }
  if (WIFEXITED(wait_status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  }
  return "ended oddly";
}

inline bool ended_by_sigabrt(int wait_status) { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGABRT; }

// Runs body on a fresh thread with a small stack, and waits for it.
inline void run_on_small_stack(void* (*body)(void*)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, small_stack_bytes);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, body, nullptr) == 0) {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attributes);
}

} // namespace test_support

#endif
