// Built without unwind tables (tests/tools/CMakeLists.txt): code of the
// program's own that the unwinder finds no frame information for, as C
// code built with a distribution's defaults. Not exported, so that the
// walk past it finds its start by reading back.
#include "recorded_callers.hpp"

namespace app {

[[gnu::noinline]] int call_without_frame_information(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  int volatile kept = callback(7);
  return kept + 1;
}

// A frame of the given size: one larger than an addiu opens (32 KiB) opens
// in two steps; above about 64 KiB the prologue sets sp from a register,
// past what the walk can prove.
template <std::size_t bytes> int call_with_a_frame_of(int (*callback)(int)) {
  note_return(__builtin_return_address(0));
  char volatile frame[bytes];
  frame[0] = 7;
  int volatile kept = callback(frame[0]);
  return kept + frame[sizeof frame - 1];
}
template int call_with_a_frame_of<large_frame_bytes>(int (*callback)(int));
template int call_with_a_frame_of<huge_frame_bytes>(int (*callback)(int));

} // namespace app

#if defined(__mips__)
// s8 saved at 24(sp), then set and stored at 16(sp), the o32 slot of a
// fifth argument; at -O0 the caller's frame information finds its frame
// from s8.
asm(R"(
  .text
  .align 2
  .globl call_with_a_stack_argument
  .hidden call_with_a_stack_argument
  .type call_with_a_stack_argument, @function
  .set push
  .set noreorder
  .set nomacro
call_with_a_stack_argument:
  addiu $sp, $sp, -32
  sw $ra, 28($sp)
  sw $fp, 24($sp)
  addiu $fp, $zero, 7
  sw $fp, 16($sp)
  move $t9, $a0
  jalr $t9
  move $a0, $fp
  lw $ra, 28($sp)
  lw $fp, 24($sp)
  jr $ra
  addiu $sp, $sp, 32
  .set pop
  .size call_with_a_stack_argument, .-call_with_a_stack_argument
)");
asm(R"(
  .text
  .align 2
  .globl leaf_with_a_frame
  .hidden leaf_with_a_frame
  .globl leaf_with_a_frame_load
  .hidden leaf_with_a_frame_load
  .type leaf_with_a_frame, @function
  .set push
  .set noreorder
  .set nomacro
leaf_with_a_frame:
  .cpload $25
  addiu $sp, $sp, -16
  sw $s0, 12($sp)
  move $s0, $a0
leaf_with_a_frame_load:
  lw $v0, 0($s0)
  lw $s0, 12($sp)
  jr $ra
  addiu $sp, $sp, 16
  .set pop
  .size leaf_with_a_frame, .-leaf_with_a_frame
)");
// A static function's leaf frame that saves no $ra, with no $gp set-up to
// start it, after a function whose frame saves $ra where the leaf's caller
// saved its own: read back from the leaf, that opening would take the
// caller's saved $ra for the leaf's, skipping the caller.
asm(R"(
  .text
  .align 2
  .globl call_a_static_leaf
  .hidden call_a_static_leaf
  .globl static_leaf_load
  .hidden static_leaf_load
  .type call_a_static_leaf, @function
  .set push
  .set noreorder
  .set nomacro
call_a_static_leaf:
  addiu $sp, $sp, -32
  sw $ra, 28($sp)
  bal static_leaf
  nop
  lw $ra, 28($sp)
  jr $ra
  addiu $sp, $sp, 32
  .size call_a_static_leaf, .-call_a_static_leaf
  .type frame_like_the_callers, @function
frame_like_the_callers:
  addiu $sp, $sp, -48
  sw $ra, 44($sp)
  lw $ra, 44($sp)
  jr $ra
  addiu $sp, $sp, 48
  .size frame_like_the_callers, .-frame_like_the_callers
  .type static_leaf, @function
static_leaf:
  addiu $sp, $sp, -16
  sw $s0, 12($sp)
  move $s0, $a0
static_leaf_load:
  lw $v0, 0($s0)
  lw $s0, 12($sp)
  jr $ra
  addiu $sp, $sp, 16
  .size static_leaf, .-static_leaf
  .set pop
)");
#else
extern "C" int call_with_a_stack_argument(int (*callback)(int)) { return callback(7); }
#endif
