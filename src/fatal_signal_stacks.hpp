// The stacks that the fatal-signal report runs on: a thread's alternate
// signal stack, mapped by the library where the thread has none, and the
// process's one reserve stack, switched to where the thread's own alternate
// stack leaves the report too little room.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_STACKS_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_STACKS_HPP

#include "fatal_signal_context.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

// Calls function(argument) with the stack pointer at stack_top, and returns
// with it back where it was. Its frame information names the caller's frame
// on the stack it came from: an unwinder (print_backtrace from the report's
// callback) walks through it to the signal frame and the interrupted code.
extern "C" [[gnu::visibility("hidden")]] void qel_run_on_stack(void (*function)(void*), void* argument,
                                                               void* stack_top) noexcept;

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

// The report with print_backtrace from the callback takes about 11 KiB of
// it; the rest is for what else the callback does.
constexpr std::size_t signal_stack_bytes = std::size_t{64} * 1024;

// The process's one reserve stack of signal_stack_bytes, with a guard page
// below it: mapped when the handlers are installed (map_the_reserve), so
// that the crash path maps nothing; null where that failed. One definition
// for the whole library (an inline variable).
inline void* reserve_stack = nullptr;

// Whether the stack holds the address: below the stack's base, the
// difference wraps around to more than its size.
inline bool holds(stack_t const& stack, std::uintptr_t address) noexcept {
  return address - reinterpret_cast<std::uintptr_t>(stack.ss_sp) < stack.ss_size;
}

// Gives the calling thread an alternate signal stack unless it has one; the
// mapping, with a guard page below it, or null.
void* give_signal_stack(std::size_t& mapping_size) noexcept;

// Maps the reserve stack, when the handlers are installed, so that the
// crash path maps nothing. Without it, the report runs where it is.
void map_the_reserve() noexcept;

// Room that the report needs on the stack it runs on: on an alternate stack
// with less left (a thread's own, of SIGSTKSZ) it moves to the reserve.
constexpr std::size_t report_stack_bytes = std::size_t{32} * 1024;

// Taken once, by the thread that writes the report.
inline std::atomic<bool> reserve_stack_taken{false};

// Whether this handler runs on an alternate stack with less room left than
// the report needs (the thread's own, of SIGSTKSZ), where the reserve can
// take its place: the interrupted code ran elsewhere. Taken by an atomic
// exchange, so that a thread that faults at the same time or a vfork child
// never shares it.
inline bool take_the_reserve(void const* context) noexcept {
  stack_t alternate{};
  if (reserve_stack == nullptr || ::sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_ONSTACK) == 0) {
    return false;
  }
  char const here = 0;
  auto const room = reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(alternate.ss_sp);
  return room < report_stack_bytes && !holds(alternate, interrupted_stack_pointer(context)) &&
         !reserve_stack_taken.exchange(true, std::memory_order_acq_rel);
}

// Calls function(argument) on the reserve, once taken. Its frames are
// walked through by an unwinder (print_backtrace from the report's
// callback) to the signal frame and the interrupted code.
inline void run_on_the_reserve(void (*function)(void*) noexcept, void* argument) noexcept {
  qel_run_on_stack(function, argument, static_cast<char*>(reserve_stack) + signal_stack_bytes);
}

// Makes the reserve the thread's alternate stack, from code running on it
// (a thread cannot move the alternate stack that it runs on): a fault
// inside the report is then delivered below the report's frames there. The
// return from the handler sets the thread's own again, from the context.
inline void make_the_reserve_the_alternate_stack() noexcept {
  stack_t reserve{};
  reserve.ss_sp = reserve_stack;
  reserve.ss_size = signal_stack_bytes;
  ::sigaltstack(&reserve, nullptr);
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
