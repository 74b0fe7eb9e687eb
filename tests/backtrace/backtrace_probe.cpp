// Throws from a known place, two calls of its own deep, with the backtrace
// registered as the report callback. The first argument says how:
//   program        from a function of the program
//   library        from a function of a shared library
//   vector_at      std::vector::at out of range
//   out_of_memory  from the program, every allocation failing
//   small_stack    from the program, on a thread with a 64 KiB stack
#include "interposed_allocator.hpp"
#include "probe_library.hpp"
#include "test_support.hpp"

#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace probe {

// Keep the compiler from proving that the throwers never return, and from
// turning the calls into jumps that leave no frame.
volatile bool really = true;
volatile int side_effect = 0;
volatile std::size_t past_the_end = 3;

[[gnu::noinline]] void throw_here() {
  if (really) {
    throw std::runtime_error("thrown here"); // frame: throw_here
  }
}

[[gnu::noinline]] void read_past_end() {
  std::vector<int> const values(3, 7);
  side_effect = values.at(past_the_end); // frame: read_past_end
}

[[gnu::noinline]] void call_thrower(void (*thrower)()) {
  thrower(); // frame: call_thrower
  ++side_effect;
}

[[gnu::noinline]] void enter(void (*thrower)()) {
  call_thrower(thrower); // frame: enter
  ++side_effect;
}

void* enter_on_thread(void*) {
  enter(throw_here);
  return nullptr;
}

} // namespace probe

int main(int argc, char** argv) {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(qelcppterminatehandler::print_backtrace);
  char const* const how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "program") == 0) {
    probe::enter(probe::throw_here);
  } else if (std::strcmp(how, "library") == 0) {
    probe::enter(probe_library::throw_in_library);
  } else if (std::strcmp(how, "vector_at") == 0) {
    probe::enter(probe::read_past_end);
  } else if (std::strcmp(how, "out_of_memory") == 0) {
    interposed_allocator::fail_every_allocation();
    probe::enter(probe::throw_here);
  } else if (std::strcmp(how, "small_stack") == 0) {
    test_support::run_on_small_stack(probe::enter_on_thread);
  }
  return 2;
}
