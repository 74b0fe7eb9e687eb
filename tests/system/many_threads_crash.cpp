// 64 threads, each inside a guard, throw at the same moment: on the real
// kernel the crash log must hold exactly one whole report.
#include <qelcppterminatehandler.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
constexpr int thread_count = 64;

void print_footer(void (*print)(char const*)) { print("footer\n"); }
} // namespace

int main() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(print_footer);
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&waiting] {
      qelcppterminatehandler::error_classifier_guard guard("worker/shared-resource");
      waiting.fetch_add(1);
      while (waiting.load() < thread_count) {
        std::this_thread::yield();
      }
      throw std::runtime_error("resource broken");
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}
