// A report callback that prints a line and then hangs for good, as one
// waiting for a lock that a dead thread holds; and a way for another thread
// to wait until it is there.
#ifndef QELCPPTERMINATEHANDLER_TESTS_HUNG_CALLBACK_HPP
#define QELCPPTERMINATEHANDLER_TESTS_HUNG_CALLBACK_HPP

#include <atomic>
#include <thread>

#include <unistd.h>

namespace hung_callback {

constexpr char line[] = "callback hangs\n";

inline std::atomic<bool> entered{false};

inline void print_and_hang(void (*print)(char const*)) {
  print(line);
  entered = true;
  for (;;) {
    ::pause();
  }
}

inline void wait_until(std::atomic<bool> const& flag) {
  while (!flag) {
    std::this_thread::yield();
  }
}

} // namespace hung_callback

#endif
