// The fatal-signal report's lines: the signal, the process, the thread, the
// registers, the mappings of the pc and of the fault address, the C
// library's abort message; then the program's callback's, and the pc as a
// backtrace where the callback printed none.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_REPORT_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_REPORT_HPP

#include <csignal>
#include <cstdint>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

using report_callback = void (*)(void (*)(char const*));

// Finds, when the handlers are installed, what the crash path cannot ask
// for: the clock's ticks per second (sysconf) and where glibc keeps its
// abort message (dlvsym).
void find_process_facts() noexcept;

// Writes the report: its own lines, then the program's callback's (the
// callback may be null), then the pc as a backtrace where the callback
// printed none. Returns whether the fault is a stack overflow.
bool print_report(int signal, siginfo_t const& info, void const* context, std::uint32_t thread,
                  report_callback callback) noexcept;

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
