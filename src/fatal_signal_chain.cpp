// Chaining to the handler that was installed before ours, and ending the
// process by the original signal, also after a fault inside the report.
#include "fatal_signal_chain.hpp"

#include "fatal_signal_context.hpp"
#include "fatal_signal_mappings.hpp"
#include "fatal_signal_stacks.hpp"
#include "fatal_signal_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)
namespace {

// --- Ending the process by the original signal.

// Where the processors that this is known for leave the pc after a fault,
// and after a trap: on the instruction, so that it runs again on return.
// MIPS's break and trap instructions stay on themselves; x86_64's int3 and
// single steps go past.
#if defined(__x86_64__) || defined(__mips__)
constexpr bool faults_found_by_the_processor_stay_on_the_instruction = true;
#else
constexpr bool faults_found_by_the_processor_stay_on_the_instruction = false;
#endif
#if defined(__mips__)
constexpr bool traps_stay_on_the_instruction = true;
#else
constexpr bool traps_stay_on_the_instruction = false;
#endif

// Whether returning from the handler runs the instruction that raised the
// signal again, which then raises it again: a fault found by the processor
// leaves the pc on the faulting instruction. Not so for a signal sent by a
// process, an action-optional machine check, or a trap that the processor
// has stepped past (x86_64's int3, single steps).
bool faults_again_when_resumed(int signal, siginfo_t const& info) noexcept {
  if (info.si_code <= 0) {
    return false;
  }
  switch (row_of(signal).returning) {
  case on_return::faults_again_if_found_by_the_processor:
#ifdef BUS_MCEERR_AO
    if (signal == SIGBUS && info.si_code == BUS_MCEERR_AO) {
      return false;
    }
#endif
    return faults_found_by_the_processor_stay_on_the_instruction;
  case on_return::traps_again_if_the_trap_stays:
    return traps_stay_on_the_instruction;
  case on_return::goes_on:
    return false;
  }
  return false;
}

void restore_default_action(int signal) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
}

} // namespace

void raise_again(int signal) noexcept {
  restore_default_action(signal);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(current_thread_id()), signal);
}

void end_by(int signal, siginfo_t const& info) noexcept {
  if (faults_again_when_resumed(signal, info)) {
    restore_default_action(signal);
  } else {
    raise_again(signal);
  }
}

namespace {

// --- The handler installed before ours.

bool is_a_handler(struct sigaction const& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) != 0 ? action.sa_sigaction != nullptr
                                             : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void run_previous_handler(struct sigaction const& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
}

// What the previous handler is called with on the interrupted stack, where
// makecontext passes no pointers. One report per process: one such call at
// a time.
struct previous_call {
  struct sigaction const* action;
  int signal;
  siginfo_t* info;
  void* context;
};
previous_call pending_call{};

void run_pending_call() {
  run_previous_handler(*pending_call.action, pending_call.signal, pending_call.info, pending_call.context);
}

// Left free below the interrupted frame: x86_64's red zone, and more.
constexpr std::uintptr_t left_below_the_interrupted_frame = 256;
// makecontext takes a stack's base and size and starts at their sum; the
// interrupted stack's own bound is the thread's.
constexpr std::size_t nominal_stack_size = std::size_t{64} * 1024;

// Whether the interrupted stack has room below its frame to run a handler.
bool interrupted_stack_writable(void const* context, std::uintptr_t below) noexcept {
  return writable_at(interrupted_stack_pointer(context) - below);
}

} // namespace

// Calls the handler that was installed before ours, as the kernel would
// have: with its mask added to the interrupted code's (and the signal,
// unless SA_NODEFER), and, installed without SA_ONSTACK, on the interrupted
// stack below its frame rather than on the alternate stack that this
// handler runs on (unless that stack overflowed or cannot be written).
// Where the interrupted code ran on this alternate stack itself (a handler
// of the program's faulted), the kernel's signal frame and this handler's
// frames lie below its frame there: the previous handler runs here, below
// them, as the kernel would have run it.
void call_previous_handler(int signal, siginfo_t* info, void* context, bool may_use_the_interrupted_stack) {
  struct sigaction const& previous = row_of(signal).previous;
  if (!is_a_handler(previous)) {
    return;
  }
  // The kernel's part of the context's mask only (see keep_the_signal).
  sigset_t mask;
  sigemptyset(&mask);
  std::memcpy(&mask, &static_cast<ucontext_t const*>(context)->uc_sigmask, kernel_signal_set_bytes);
  sigorset(&mask, &mask, &previous.sa_mask);
  if ((previous.sa_flags & SA_NODEFER) == 0) {
    sigaddset(&mask, signal);
  }
  stack_t alternate{};
  bool const on_alternate_stack = ::sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_ONSTACK) != 0;
  if (on_alternate_stack && (previous.sa_flags & SA_ONSTACK) == 0 && may_use_the_interrupted_stack &&
      !holds(alternate, interrupted_stack_pointer(context)) &&
      interrupted_stack_writable(context, left_below_the_interrupted_frame)) {
    pending_call = {&previous, signal, info, context};
    std::uintptr_t const top =
        (interrupted_stack_pointer(context) - left_below_the_interrupted_frame) & ~std::uintptr_t{15};
    ucontext_t back{};
    ucontext_t there{};
    ::getcontext(&there);
    there.uc_stack.ss_sp = reinterpret_cast<void*>(top - nominal_stack_size); // NOLINT(performance-no-int-to-ptr)
    there.uc_stack.ss_size = nominal_stack_size;
    there.uc_link = &back;
    there.uc_sigmask = mask;
    ::makecontext(&there, run_pending_call, 0);
    ::swapcontext(&back, &there);
    return;
  }
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &mask, &before);
  run_previous_handler(previous, signal, info, context);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail
