// A shared library whose own function asserts: the report must name it
// among the frames on every target, and carry the assertion's text.
#undef NDEBUG
#include "faults.hpp"

#include <cassert>

namespace {
volatile bool library_really = true;
} // namespace

extern "C" [[gnu::noinline]] void qel_library_assert_false() { assert(!library_really); }
