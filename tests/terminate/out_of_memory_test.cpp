// End-to-end: the report when every allocation fails, the usual cause of an
// uncaught std::bad_alloc. The demangler cannot allocate then, so the type
// is named by its mangled name.
#include "interposed_allocator.hpp"
#include "report_case.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace {

using qelcppterminatehandler::error_classifier_guard;
using qelcppterminatehandler::register_callback;
using qelcppterminatehandler::terminate_handler;

// Fits the string's inline buffer, so copying it needs no allocation.
char const inline_label[] = "memory/exhaust";
// The size counts the closing NUL, so one is taken off: "memory/exhaust" has 14 characters, within
// the 15 that the inline buffer holds.
static_assert(sizeof inline_label - 1 <= 15);

void print_memory_note(void (*print)(char const*)) { print("app: out of memory\n"); }

[[noreturn]] void allocate_with_memory_exhausted() {
  // Everything after this call runs without a heap, so whatever needs memory must exist before it.
  interposed_allocator::fail_every_allocation();
  // Calling the allocation function directly, not through a new-expression, keeps the compiler
  // from eliding the request. The std::bad_alloc leaves the thread uncaught; abort() is reached
  // only if the request succeeds, and then no report matches.
  static_cast<void>(::operator new(64));
  std::abort();
}

void on_fresh_thread(void (*work)()) {
  // The handler, the callback and the thread itself are set up while memory is still available,
  // since starting a std::thread allocates.
  std::set_terminate(terminate_handler);
  register_callback(print_memory_note);
  std::thread(work).join();
}

std::vector<report_case> out_of_memory_cases() {
  return {
      {"ThreadThatNeverMadeAGuard", [] { on_fresh_thread(allocate_with_memory_exhausted); },
       report_of("std::bad_alloc", "std::bad_alloc") + "app: out of memory\n"},
      {"ThreadWithAGuard",
       [] {
         on_fresh_thread([] {
           error_classifier_guard guard("memory/low");
           allocate_with_memory_exhausted();
         });
       },
       report_of("std::bad_alloc", "std::bad_alloc", "memory/low") + "app: out of memory\n"},
      {"FirstGuardWithAnInlineLabel",
       [] {
         on_fresh_thread([] {
           // Memory is gone before this thread's first guard, so its classifier must come into
           // being without the heap.
           interposed_allocator::fail_every_allocation();
           error_classifier_guard guard(inline_label);
           allocate_with_memory_exhausted();
         });
       },
       report_of("std::bad_alloc", "std::bad_alloc", inline_label) + "app: out of memory\n"},
      {"FirstGuardWithALabelTooLongToCopy",
       [] {
         on_fresh_thread([] {
           interposed_allocator::fail_every_allocation();
           // These 42 characters need heap storage, so the guard's own copy fails. The report
           // names std::bad_alloc and has no classifier line, and abort() below is not reached.
           error_classifier_guard guard("a label far too long for any inline buffer");
           std::abort();
         });
       },
       report_of("std::bad_alloc", "std::bad_alloc") + "app: out of memory\n"},
      {"ThreadWhoseGuardEnded",
       [] {
         on_fresh_thread([] {
           { error_classifier_guard guard("memory/low"); }
           allocate_with_memory_exhausted();
         });
       },
       report_of("std::bad_alloc", "std::bad_alloc") + "app: out of memory\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(OutOfMemory, TerminateReport, ::testing::ValuesIn(out_of_memory_cases()), case_name);

} // namespace
