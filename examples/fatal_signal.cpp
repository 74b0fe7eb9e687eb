// Reports a fatal signal too: a worker thread with a stack of its own for
// the report writes through a null pointer. The report names the signal,
// the thread and the registers, then the callback adds the program's line
// and the backtrace from the faulting function; the process still ends by
// SIGSEGV.
#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>
#include <qelcppterminatehandler_fatal_signals.hpp>

#include <exception>
#include <thread>

#include <pthread.h>

namespace app {

void print_context(void (*print)(char const*)) {
  print("app: version 4.2.0\n");
  qelcppterminatehandler::print_backtrace(print);
}

struct record {
  int value;
};

record* volatile missing_record = nullptr;
volatile int stored = 0;

[[gnu::noinline]] void store(int value) { missing_record->value = value; }

[[gnu::noinline]] void work() {
  store(42);
  stored = stored + 1;
}

} // namespace app

int main() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(app::print_context);
  qelcppterminatehandler::report_fatal_signals(app::print_context);
  std::thread worker([] {
    qelcppterminatehandler::fatal_signal_stack stack;
    pthread_setname_np(pthread_self(), "worker");
    app::work();
  });
  worker.join();
}
