// Adds lines of the program's own to every crash report: its version and how
// long it had been running. The callback runs in a dying process, so it only
// formats into a buffer on its stack and prints: no allocation, no locks.
#include <qelcppterminatehandler.hpp>

#include <exception>
#include <stdexcept>
#include <thread>

#include <time.h>

namespace {

constexpr char version_line[] = "app: version 4.2.0\n";
timespec started{};

// "app: uptime <seconds> s\n" into line, which must hold 48 bytes.
void format_uptime(char* line, long seconds) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0);
  char* out = line;
  for (char const* text = "app: uptime "; *text != '\0'; ++text) {
    *out++ = *text;
  }
  while (count > 0) {
    *out++ = digits[--count];
  }
  for (char const* text = " s\n"; *text != '\0'; ++text) {
    *out++ = *text;
  }
  *out = '\0';
}

void print_context(void (*print)(char const*)) {
  print(version_line);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[48];
  format_uptime(line, static_cast<long>(now.tv_sec - started.tv_sec));
  print(line);
}

void parse_configuration() { throw std::invalid_argument("line 3: expected '='"); }

} // namespace

int main() {
  clock_gettime(CLOCK_MONOTONIC, &started);
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(print_context);

  std::thread worker([] {
    qelcppterminatehandler::error_classifier_guard guard("config/parse");
    parse_configuration();
  });
  worker.join();
}
