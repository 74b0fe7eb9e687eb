// Many short-lived threads, each labelling its work with a label too long
// for the string's inline buffer: run under valgrind, nothing may be lost,
// since each thread's classifier is freed when the thread exits.
#include <qelcppterminatehandler.hpp>

#include <string>
#include <thread>
#include <vector>

int main() {
  constexpr int rounds = 25;
  constexpr int threads_per_round = 8;
  std::string const label(200, 'l');
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_per_round; ++i) {
      threads.emplace_back([&label] {
        qelcppterminatehandler::error_classifier_guard guard(label);
        qelcppterminatehandler::error_classifier_guard longer(label + label);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
}
