// Installs the handler, labels a piece of work and lets an exception escape.
#include <qelcppterminatehandler.hpp>

#include <exception>
#include <stdexcept>

int main() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::error_classifier_guard guard("example/startup");
  throw std::runtime_error("configuration file is missing");
}
