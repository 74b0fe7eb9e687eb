// What every part of the fatal-signal report reads of the thread it runs on
// and of the interrupted code's registers, from the signal's context. Small
// enough to be inlined where it is read.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_CONTEXT_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_CONTEXT_HPP

#include <cstdint>

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

inline std::uint32_t current_thread_id() noexcept { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The interrupted code's registers, from the signal context.
#if defined(__mips__)
// 64 bits wide in the context even on o32.
constexpr int return_address_register = 31;
constexpr int stack_pointer_register = 29;
#endif

inline std::uintptr_t interrupted_pc(void const* context) noexcept {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__mips__) || defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->pc);
#else
#error "the interrupted pc is not known for this processor"
#endif
}

inline std::uintptr_t interrupted_stack_pointer(void const* context) noexcept {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
#elif defined(__mips__)
  return static_cast<std::uintptr_t>(machine->gregs[stack_pointer_register]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->sp);
#else
#error "the interrupted stack pointer is not known for this processor"
#endif
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
