// Aborts in the C library's code, by the way its argument names, opted in to
// the fatal-signal report with print_backtrace: each function of the
// program notes where it returns to (__builtin_return_address), and the
// function that aborts notes the site just before it, so that every frame
// of the report can be judged against the program's own record of its
// callers (test_recorded_callers.py). Before it aborts it writes the record
// to stderr, innermost first: "site MODULE+0xOFFSET" for the abort's site and
// for a call into the C library that calls the program back, "return
// MODULE+0xOFFSET" for each caller. Built without sibling calls, so that
// each call of the program is a frame of its own at -O2 too.
//   assert-deep         an assert five calls deep
//   qsort-abort         abort() in a qsort comparator
//   abort-after-helper  abort() just after a helper (a few calls deep) returned
//   assert-after-depth  an assert just after a deep recursion returned
//   double-free         a double free, found by the C library's heap check
//   without-tables      abort() in a function called back by code of the
//                       program's own that has no frame information
//   large-frame         the same through such code with a 40,000-byte frame
//   huge-frame          and with a 100,000-byte one
//   stack-argument      abort() in a function called back by such code
//                       that stores a register it saved into its frame
//                       again, changed, as a stack argument
//   leaf-with-a-frame   (MIPS) a fault in such code, in a frame that does not
//                       save $ra
//   static-leaf         (MIPS) the same in a static function whose start
//                       cannot be found, after a function whose frame
//                       saves $ra: no caller can be proven
//   throw-past-code     an exception thrown in a function called back by
//                       such code: the unwinder cannot get past it, and the
//                       terminate report's print_backtrace must
#undef NDEBUG
#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>
#include <qelcppterminatehandler_fatal_signals.hpp>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <dlfcn.h>

#include "recorded_callers.hpp"

namespace app {

volatile bool really = true;
void* volatile block = nullptr;
constexpr int record_capacity = 32;
struct noted {
  char const* what;
  void* address;
};
noted record[record_capacity];
int record_count = 0;

[[gnu::noinline]] void note(char const* what, void* address) {
  if (record_count < record_capacity) {
    record[record_count++] = {what, address};
  }
}
[[gnu::noinline]] void note_return(void* address) { note("return", address); }
// Called just before a call into the C library that calls the program back.
[[gnu::noinline]] void note_a_call_site() { note("site", __builtin_return_address(0)); }

void write_address(char const* what, void const* address) {
  Dl_info found{};
  if (::dladdr(address, &found) == 0 || found.dli_fname == nullptr) {
    std::fprintf(stderr, "%s [unknown]+0x%lx\n", what, reinterpret_cast<unsigned long>(address));
    return;
  }
  std::fprintf(
      stderr, "%s %s+0x%lx\n", what, found.dli_fname,
      static_cast<unsigned long>(static_cast<char const*>(address) - static_cast<char const*>(found.dli_fbase)));
}

void write_the_record(void const* site) {
  write_address("site", site);
  for (int i = record_count; i-- > 0;) {
    write_address(record[i].what, record[i].address);
  }
  std::fflush(stderr);
}
// Called just before the abort: the site lies a few instructions before it.
[[gnu::noinline]] void note_the_site_and_write_the_record() { write_the_record(__builtin_return_address(0)); }

#define NOTE_RETURN() note_return(__builtin_return_address(0))

[[gnu::noinline]] void level_e() {
  NOTE_RETURN();
  note_the_site_and_write_the_record();
  assert(!really);
}
[[gnu::noinline]] void level_d() {
  NOTE_RETURN();
  level_e();
}
[[gnu::noinline]] void level_c() {
  NOTE_RETURN();
  level_d();
}
[[gnu::noinline]] void level_b() {
  NOTE_RETURN();
  level_c();
}
[[gnu::noinline]] void level_a() {
  NOTE_RETURN();
  level_b();
}

// Aborts at the first comparison (unconditionally, so that no build moves
// the abort into a cold part of its own).
[[gnu::noinline]] int compare_or_abort(void const*, void const*) {
  NOTE_RETURN();
  note_the_site_and_write_the_record();
  std::abort();
}
[[gnu::noinline]] void sort_with_abort() {
  NOTE_RETURN();
  int numbers[] = {5, 3, 8, 1, 9, 2, 7, 4};
  note_a_call_site();
  std::qsort(numbers, sizeof numbers / sizeof numbers[0], sizeof numbers[0], compare_or_abort);
}

// Leaves return addresses of calls that are over on the stack below its
// caller's frame.
[[gnu::noinline]] int spray(int depth) {
  char volatile scratch[96];
  std::snprintf(const_cast<char*>(scratch), sizeof scratch, "%d", depth);
  return depth > 0 ? spray(depth - 1) + scratch[0] : scratch[0];
}
[[gnu::noinline]] int helper_deep() { return spray(4) + std::printf("%s", ""); }
[[gnu::noinline]] void abort_after_helper() {
  NOTE_RETURN();
  if (helper_deep() >= 0) {
    note_the_site_and_write_the_record();
    std::abort();
  }
}

[[gnu::noinline]] int recurse(int depth) {
  char volatile frame[64];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return depth > 0 && really ? recurse(depth - 1) + frame[0] : frame[0];
}
[[gnu::noinline]] void assert_after_depth() {
  NOTE_RETURN();
  int const sum = recurse(200);
  note_the_site_and_write_the_record();
  assert(!really && sum != 0);
}

[[gnu::noinline]] void free_twice() {
  NOTE_RETURN();
  block = std::malloc(16);
  std::free(block);
  note_the_site_and_write_the_record();
  std::free(block);
}

[[gnu::noinline]] int abort_in_callback(int) {
  NOTE_RETURN();
  note_the_site_and_write_the_record();
  std::abort();
}
[[gnu::noinline]] void abort_past_code_without_frame_information() {
  NOTE_RETURN();
  call_without_frame_information(abort_in_callback);
}
template <std::size_t bytes> [[gnu::noinline]] void abort_past_a_frame_of() {
  NOTE_RETURN();
  call_with_a_frame_of<bytes>(abort_in_callback);
}

[[gnu::noinline]] void abort_past_a_stack_argument() {
  NOTE_RETURN();
  note_a_call_site();
  call_with_a_stack_argument(abort_in_callback);
}

#if defined(__mips__)
[[gnu::noinline]] void fault_in_a_leaf_with_a_frame() {
  NOTE_RETURN();
  note_a_call_site();
  write_the_record(leaf_with_a_frame_load);
  leaf_with_a_frame(nullptr);
}
[[gnu::noinline]] void fault_in_a_static_leaf() {
  NOTE_RETURN();
  note_a_call_site();
  write_the_record(static_leaf_load);
  call_a_static_leaf(nullptr);
}
#endif

[[gnu::noinline]] int throw_in_callback(int) {
  NOTE_RETURN();
  note_the_site_and_write_the_record();
  throw std::runtime_error("thrown below code without frame information");
}
[[gnu::noinline]] void throw_past_code_without_frame_information() {
  NOTE_RETURN();
  call_without_frame_information(throw_in_callback);
}

void print_backtrace_too(void (*print)(char const*)) { qelcppterminatehandler::print_backtrace(print); }

} // namespace app

int main(int argc, char** argv) {
  app::NOTE_RETURN();
  char const* how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "throw-past-code") == 0) {
    std::set_terminate(qelcppterminatehandler::terminate_handler);
    qelcppterminatehandler::register_callback(app::print_backtrace_too);
  }
  qelcppterminatehandler::report_fatal_signals(app::print_backtrace_too);
  struct way {
    char const* name;
    void (*crash)();
  };
  static way const ways[] = {
    {"assert-deep", app::level_a},
    {"qsort-abort", app::sort_with_abort},
    {"abort-after-helper", app::abort_after_helper},
    {"assert-after-depth", app::assert_after_depth},
    {"double-free", app::free_twice},
    {"without-tables", app::abort_past_code_without_frame_information},
    {"large-frame", app::abort_past_a_frame_of<app::large_frame_bytes>},
    {"huge-frame", app::abort_past_a_frame_of<app::huge_frame_bytes>},
    {"stack-argument", app::abort_past_a_stack_argument},
#if defined(__mips__)
    {"leaf-with-a-frame", app::fault_in_a_leaf_with_a_frame},
    {"static-leaf", app::fault_in_a_static_leaf},
#endif
    {"throw-past-code", app::throw_past_code_without_frame_information},
  };
  for (way const& w : ways) {
    if (std::strcmp(how, w.name) == 0) {
      w.crash();
    }
  }
  return 2;
}
