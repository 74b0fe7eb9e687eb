#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>
#include <qelcppterminatehandler_fatal_signals.hpp>

#include <exception>
#include <stdexcept>

namespace {
void print_build(void (*print)(char const*)) {
  print("consumer: built against the installed library\n");
  qelcppterminatehandler::print_backtrace(print);
}
} // namespace

int main() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(print_build);
  // Its terminate report stays the one report: the abort() that ends it is
  // not reported again.
  qelcppterminatehandler::report_fatal_signals(print_build);
  qelcppterminatehandler::error_classifier_guard guard("consumer/work");
  throw std::runtime_error("consumer failed");
}
