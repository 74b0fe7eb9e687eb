// A shared library of the backtrace tests' own, to throw from.
#ifndef QELCPPTERMINATEHANDLER_TESTS_PROBE_LIBRARY_HPP
#define QELCPPTERMINATEHANDLER_TESTS_PROBE_LIBRARY_HPP

namespace probe_library {

// Throws a std::runtime_error.
void throw_in_library();

} // namespace probe_library

#endif
