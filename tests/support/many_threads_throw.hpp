// Many threads, each inside a guard, throw at the same moment: the one that
// wins reports, the others wait for it to end the process. Used by the
// sandboxed tests and, as a program of its own, on the booted target.
#ifndef QELCPPTERMINATEHANDLER_TESTS_MANY_THREADS_THROW_HPP
#define QELCPPTERMINATEHANDLER_TESTS_MANY_THREADS_THROW_HPP

#include <qelcppterminatehandler.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace many_threads {

constexpr int thread_count = 64;

inline void print_footer(void (*print)(char const*)) { print("footer\n"); }

// The report it leaves: the classifier and what() of every thread, then
// the footer of the callback.
constexpr char classifier[] = "worker/shared-resource";
constexpr char what[] = "resource broken";

inline void throw_at_once() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(print_footer);
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&waiting] {
      qelcppterminatehandler::error_classifier_guard guard(classifier);
      waiting.fetch_add(1);
      while (waiting.load() < thread_count) {
        std::this_thread::yield();
      }
      throw std::runtime_error(what);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

} // namespace many_threads

#endif
