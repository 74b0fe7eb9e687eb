// After the report: the handler that was installed before ours is called
// as the kernel would have called it, and the process ends by the signal it
// got. A fault inside the report (its callback's) ends the same way, with
// the signal that was being reported, kept when the report began.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_CHAIN_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_CHAIN_HPP

#include "report_channels.hpp"

#include <csignal>
#include <cstddef>
#include <cstring>

#include <ucontext.h>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

// The signal being reported, as it came, copied when the report starts: a
// fault inside the report (its callback's) ends with the previous handler
// called with these, also where that fault's own signal frame lies over the
// first one (the callback ran its stack into the guard page). Written by the
// reporting thread only: stack_overflow by the report, before the program's
// callback runs.
struct report_under_way {
  siginfo_t info;
  ucontext_t context;
  bool stack_overflow;
};
inline report_under_way this_report{};

// The part of a context's signal mask that the kernel fills in.
constexpr std::size_t kernel_signal_set_bytes = _NSIG / 8;

inline void keep_the_signal(siginfo_t const& info, void const* context) noexcept {
  this_report.info = info;
  // The kernel's part only: the C library's signal set is larger than the
  // kernel's, and the signal frame may end at the top of the stack.
  std::memcpy(&this_report.context, context, offsetof(ucontext_t, uc_sigmask) + kernel_signal_set_bytes);
#if defined(__x86_64__)
  // The floating-point state lies outside the context, in the signal frame.
  auto const* original = static_cast<ucontext_t const*>(context);
  if (original->uc_mcontext.fpregs != nullptr) {
    std::memcpy(&this_report.context.__fpregs_mem, original->uc_mcontext.fpregs,
                sizeof this_report.context.__fpregs_mem);
    this_report.context.uc_mcontext.fpregs = &this_report.context.__fpregs_mem;
  }
#endif
}

// Calls the handler that was installed before ours, if there is one, as the
// kernel would have: with its mask, and on the interrupted stack where it
// asked for no alternate stack (unless may_use_the_interrupted_stack is
// false: that stack overflowed).
void call_previous_handler(int signal, siginfo_t* info, void* context, bool may_use_the_interrupted_stack);

// Raises the signal again on this thread, under its default action; it ends
// the process as soon as this system call returns.
void raise_again(int signal) noexcept;

// Ends the process by this signal: the handler returns into the faulting
// instruction under the default action, or the signal is raised again.
void end_by(int signal, siginfo_t const& info) noexcept;

// A fault inside this thread's report or its callback: the handler that was
// installed before ours still gets the reported signal, and the process
// ends by that signal, never in a loop.
inline void end_after_a_fault_in_the_report(int reported) noexcept {
  detail::close_channels();
  call_previous_handler(reported, &this_report.info, &this_report.context, !this_report.stack_overflow);
  raise_again(reported);
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
