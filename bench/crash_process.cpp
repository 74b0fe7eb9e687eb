// A program that throws and terminates: crash_process library|runtime.
// "library" goes through this library's handler, "runtime" through the C++
// runtime's default verbose terminate handler.
#include <qelcppterminatehandler.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "library") == 0) {
    std::set_terminate(qelcppterminatehandler::terminate_handler);
  }
  throw std::runtime_error("benchmark failure");
}
