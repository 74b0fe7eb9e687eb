// A program for the tracer: "exit" loads the library and exits; "report"
// labels its work, registers a callback and lets an exception escape, after
// a marker call that shows in the trace where the crash path begins.
#include <qelcppterminatehandler.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>

#include <unistd.h>

namespace {
void print_two_lines(void (*print)(char const*)) {
  print("probe: line one\n");
  print("probe: line two\n");
}
} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exit") == 0) {
    // Referenced, so that the library is loaded even where the linker
    // drops libraries a program does not use.
    void (*volatile handler)() = qelcppterminatehandler::terminate_handler;
    return handler == nullptr ? 1 : 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "report") == 0) {
    std::set_terminate(qelcppterminatehandler::terminate_handler);
    qelcppterminatehandler::register_callback(print_two_lines);
    qelcppterminatehandler::error_classifier_guard guard("probe/work");
    std::runtime_error failure("probe failed");
    static_cast<void>(::access("/crash-path-begins", F_OK));
    throw failure;
  }
  return 2;
}
