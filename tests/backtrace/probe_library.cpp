/*
 * Throws from one marked line inside a shared library.
 */
#include "probe_library.hpp"

#include <stdexcept>

namespace probe_library {
namespace {
volatile bool really = true;
} // namespace

[[gnu::noinline]] void throw_in_library() {
  if (really) {
    // The test finds this line by the marker ending it.
    throw std::runtime_error("thrown in the library"); // frame: throw_in_library
  }
}

} // namespace probe_library
