// Each fault happens in the function's own code: the sanitizers' checks,
// which would report it first, are left out of these functions, and volatile
// values keep the compiler from knowing what comes.
#undef NDEBUG
#include "faults.hpp"

#include <cassert>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#define QEL_PLAIN_FAULT extern "C" [[gnu::noinline]] __attribute__((no_sanitize("address", "undefined")))

namespace {
int* volatile null_target = nullptr;
int volatile zero = 0;
void* volatile freed_twice = nullptr;
volatile bool really = true;
alignas(8) char misaligned_storage[16];
char* volatile misaligned_address = misaligned_storage + 1;
} // namespace

QEL_PLAIN_FAULT void qel_write_through_null() { *null_target = 1; }

QEL_PLAIN_FAULT int qel_read_misaligned() { return *reinterpret_cast<int volatile*>(misaligned_address); }

QEL_PLAIN_FAULT void qel_run_illegal_instruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#elif defined(__mips__)
  // A MIPS64 doubleword shift, reserved on MIPS32.
  asm volatile(".word 0x0000003f");
#else
#error "no illegal instruction for this processor"
#endif
}

QEL_PLAIN_FAULT int qel_divide_by_zero() { return 7 / zero; }

QEL_PLAIN_FAULT void qel_builtin_trap() {
  if (really) {
    __builtin_trap();
  }
}

QEL_PLAIN_FAULT void qel_breakpoint() {
#if defined(__x86_64__)
  asm volatile("int3");
#elif defined(__mips__)
  asm volatile("break");
#else
#error "no breakpoint instruction for this processor"
#endif
}

QEL_PLAIN_FAULT void qel_assert_false() { assert(!really); }

QEL_PLAIN_FAULT void qel_wait_for_signals() {
  while (really) {
    ::pause();
  }
}

QEL_PLAIN_FAULT int qel_recurse_forever(int depth) {
  char volatile frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return really ? qel_recurse_forever(depth + 1) + frame[0] : 0;
}

QEL_PLAIN_FAULT void qel_throw_disk_full() {
  if (really) {
    throw std::runtime_error("disk full");
  }
}

QEL_PLAIN_FAULT void qel_free_twice() {
  freed_twice = std::malloc(32);
  std::free(freed_twice);
  std::free(freed_twice);
  freed_twice = nullptr; // not a tail call: this function stays among the frames
}
