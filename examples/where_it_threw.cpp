// Adds where the program threw to its crash report: a callback prints the
// program's own line, then the backtrace of the throw site, which
// qelcppterminatehandler-symbolize later turns into functions and lines.
#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace settings {

void print_context(void (*print)(char const*)) {
  print("app: version 4.2.0\n");
  qelcppterminatehandler::print_backtrace(print);
}

[[gnu::noinline]] int parse_port(std::string const& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("port is not a number: " + text);
  }
  return std::stoi(text);
}

[[gnu::noinline]] int load(std::string const& port_text) { return parse_port(port_text) + 1; }

} // namespace settings

int main(int argc, char** argv) {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(settings::print_context);
  qelcppterminatehandler::error_classifier_guard guard("settings/load");
  return settings::load(argc > 1 ? argv[1] : "80x80") == 0 ? 1 : 0;
}
