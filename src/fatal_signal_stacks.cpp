// The fatal-signal report's stacks: the alternate signal stacks that the
// library maps (a thread's own, and the fatal_signal_stack object's), and
// the process's reserve stack with the few instructions per processor that
// switch to it.
#include "fatal_signal_stacks.hpp"

#include <qelcppterminatehandler_fatal_signals.hpp>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, @function
qel_run_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  andq $-16, %rdx
  movq %rdx, %rsp
  movq %rdi, %rax
  movq %rsi, %rdi
  callq *%rax
  movq %rbp, %rsp
  .cfi_def_cfa_register %rsp
  popq %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size qel_run_on_stack, .-qel_run_on_stack
)");
#elif defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
// The callee finds its global pointer from $t9; o32 leaves 16 bytes for the
// arguments at the callee's stack pointer.
asm(R"(
  .text
  .align 2
  .set push
  .set noreorder
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, @function
  .ent qel_run_on_stack
qel_run_on_stack:
  .cfi_startproc
  addiu $sp, $sp, -8
  .cfi_def_cfa_offset 8
  sw $ra, 4($sp)
  .cfi_offset 31, -4
  sw $fp, 0($sp)
  .cfi_offset 30, -8
  move $fp, $sp
  .cfi_def_cfa_register 30
  addiu $t0, $zero, -16
  and $a2, $a2, $t0
  addiu $sp, $a2, -16
  move $t9, $a0
  jalr $t9
  move $a0, $a1
  move $sp, $fp
  .cfi_def_cfa_register 29
  lw $ra, 4($sp)
  lw $fp, 0($sp)
  addiu $sp, $sp, 8
  .cfi_def_cfa_offset 0
  jr $ra
  nop
  .cfi_endproc
  .end qel_run_on_stack
  .size qel_run_on_stack, .-qel_run_on_stack
  .set pop
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .p2align 2
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, %function
qel_run_on_stack:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset x29, -16
  .cfi_offset x30, -8
  mov x29, sp
  .cfi_def_cfa_register x29
  and x2, x2, #-16
  mov sp, x2
  mov x16, x0
  mov x0, x1
  blr x16
  mov sp, x29
  .cfi_def_cfa_register sp
  ldp x29, x30, [sp], #16
  .cfi_def_cfa_offset 0
  .cfi_restore x29
  .cfi_restore x30
  ret
  .cfi_endproc
  .size qel_run_on_stack, .-qel_run_on_stack
)");
#else
#error "no stack switch for this processor"
#endif

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)
namespace {

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A stack of signal_stack_bytes with a guard page below it: the mapping
// (page_size() + signal_stack_bytes), or null.
void* map_signal_stack() noexcept {
  std::size_t const page = page_size();
  void* mapping =
      ::mmap(nullptr, page + signal_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, page + signal_stack_bytes);
    return nullptr;
  }
  return mapping;
}

} // namespace

// Gives the calling thread an alternate signal stack unless it has one; the
// mapping, with a guard page below it, or null.
void* give_signal_stack(std::size_t& mapping_size) noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return nullptr;
  }
  void* mapping = map_signal_stack();
  if (mapping == nullptr) {
    return nullptr;
  }
  std::size_t const size = page_size() + signal_stack_bytes;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page_size();
  stack.ss_size = signal_stack_bytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return nullptr;
  }
  mapping_size = size;
  return mapping;
}

void map_the_reserve() noexcept {
  if (void* mapping = map_signal_stack()) {
    reserve_stack = static_cast<char*>(mapping) + page_size();
  }
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

namespace qelcppterminatehandler {

fatal_signal_stack::fatal_signal_stack() noexcept : mapping_(fatal_signals_detail::give_signal_stack(mapping_size_)) {}

fatal_signal_stack::~fatal_signal_stack() {
  if (mapping_ == nullptr) {
    return;
  }
  stack_t current{};
  auto const page = mapping_size_ - fatal_signals_detail::signal_stack_bytes;
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping_) + page) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
  }
  ::munmap(mapping_, mapping_size_);
}

} // namespace qelcppterminatehandler
