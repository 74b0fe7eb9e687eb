// Fatal signals: a report for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and
// SIGABRT, on the same outputs as the terminate report, after which the
// process still ends by the signal it got.
//
// Opt-in, from libqelcppterminatehandler_fatal_signals.so.1 (the terminate
// library itself is unchanged by it):
//
//   std::set_terminate(qelcppterminatehandler::terminate_handler);   // first
//   qelcppterminatehandler::report_fatal_signals(print_context);      // then
//
// On such a signal, "/dev/console" (standard error when the console cannot
// be opened) gets, and "/proc/qel/crash.log" has appended:
//
//   fatal signal SIGSEGV: SEGV_MAPERR at 0x00000000
//     process: 1230 '/usr/bin/app' up 12.40 s
//     thread: 1234 'worker'
//     registers: pc=0x00400a10 ra=0x00400b20 sp=0x7fff1230
//     pc in: 00400000-00402000 r-xp 00000000 /usr/bin/app
//     fault address in: no mapping
//
// (for SIGABRT, the C library's "  abort message: ..." where it left one),
// then the callback's lines. print_backtrace called from the callback
// starts at the function that the signal interrupted, also when a handler
// installed later chains to this one. Where the callback printed no
// backtrace, the pc follows as a backtrace of one frame, with its module's
// build ID. Then a handler that was installed for the signal before
// report_fatal_signals ran is called with the same arguments and its own
// mask (on the interrupted stack, unless it was installed with SA_ONSTACK),
// and the process ends by the original signal: the parent's wait sees that
// signal, with a core dump where the system writes one. A signal blocked in
// the faulting thread is never delivered: leave the five faults unblocked.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNALS_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNALS_HPP

#include <qelcppterminatehandler_backtrace.hpp>

#include <cstddef>

#define QELCPPTERMINATEHANDLER_FATAL_SIGNALS_EXPORT __attribute__((visibility("default")))

namespace qelcppterminatehandler {

namespace fatal_signals_detail {

// Installs the handlers; see report_fatal_signals.
QELCPPTERMINATEHANDLER_FATAL_SIGNALS_EXPORT void install(void (*callback)(void (*print)(char const* text))) noexcept;

inline void discard(char const*) noexcept {}

} // namespace fatal_signals_detail

// Reports the fatal signals from now on, calling callback (may be null) with
// the report's print function after the report's own lines; returns once
// the handlers are installed, from any thread. Gives the
// calling thread an alternate signal stack for the rest of its life (unless
// it has one), so that a stack overflow on it is reported; other threads
// need a fatal_signal_stack for that. A later call replaces the callback.
//
// Call it after std::set_terminate: it wraps the terminate handler installed
// then, to know when a terminate report is being written (whose abort() is
// not reported again, and which a fault on another thread waits for).
//
// It prepares here what the report needs: the backtrace is walked once, so
// that the unwinder and the program's calls into it are resolved before any
// crash.
inline void report_fatal_signals(void (*callback)(void (*print)(char const* text))) noexcept {
  print_backtrace(fatal_signals_detail::discard);
  fatal_signals_detail::install(callback);
}

// The calling thread's own alternate signal stack while the object lives, so
// that a stack overflow on this thread is reported. A thread that already has
// an alternate stack keeps it (with less than 32 KiB of it left, the report
// runs on a reserve stack of the library's).
// Make it first thing in the thread's function; it belongs to that thread.
class fatal_signal_stack {
public:
  QELCPPTERMINATEHANDLER_FATAL_SIGNALS_EXPORT fatal_signal_stack() noexcept;
  QELCPPTERMINATEHANDLER_FATAL_SIGNALS_EXPORT ~fatal_signal_stack();

  fatal_signal_stack(fatal_signal_stack const&) = delete;
  fatal_signal_stack& operator=(fatal_signal_stack const&) = delete;

private:
  void* mapping_ = nullptr; // null: the thread's stack is not ours
  std::size_t mapping_size_ = 0;
};

} // namespace qelcppterminatehandler

#endif
