// The table of the reported signals, one row per signal: what the handler
// keeps for each, read by every part of the report.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_TABLE_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_TABLE_HPP

#include <csignal>
#include <iterator>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

// Whether returning from the handler runs the instruction that raised the
// signal again (see faults_again_when_resumed).
enum class on_return {
  faults_again_if_found_by_the_processor,
  traps_again_if_the_trap_stays,
  goes_on, // a signal that code raises (abort): nothing raises it again
};

// Everything the handler keeps for one signal, in one row. Constant-
// initialized (no start-up code runs for it); previous is written by
// install() before the handler can run, and only read by the handler.
struct reported_signal {
  char const* name;
  struct sigaction previous;
  int number;
  on_return returning;
};

// One definition for the whole library (an inline variable), constant-
// initialized like the rest.
inline reported_signal reported_signals[] = {
    {"SIGSEGV", {}, SIGSEGV, on_return::faults_again_if_found_by_the_processor},
    {"SIGBUS", {}, SIGBUS, on_return::faults_again_if_found_by_the_processor},
    {"SIGILL", {}, SIGILL, on_return::faults_again_if_found_by_the_processor},
    {"SIGFPE", {}, SIGFPE, on_return::faults_again_if_found_by_the_processor},
    {"SIGTRAP", {}, SIGTRAP, on_return::traps_again_if_the_trap_stays},
    {"SIGABRT", {}, SIGABRT, on_return::goes_on},
};

// The handler is installed for these signals only: each has its row.
inline reported_signal& row_of(int signal) noexcept {
  reported_signal* row = reported_signals;
  while (row->number != signal && row + 1 != std::end(reported_signals)) {
    ++row;
  }
  return *row;
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
