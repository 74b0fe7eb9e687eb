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

void print_memory_note(void (*print)(char const*)) { print("app: out of memory\n"); }

[[noreturn]] void allocate_with_memory_exhausted() {
  interposed_allocator::fail_every_allocation();
  // A direct call to the operator, unlike a new-expression, may not be optimised away. The malloc
  // beneath it returns null, so it throws std::bad_alloc, which nothing here catches.
  static_cast<void>(::operator new(64));
  // Reached only if the allocation succeeded; aborting here bypasses the terminate handler, so the
  // expected report would be missing.
  std::abort();
}

// Installs the handler and callback and creates the thread while allocation still works. The work
// then exhausts memory inside the new thread, and an exception that escapes it calls
// std::terminate, so join does not return.
void on_fresh_thread(void (*work)()) {
  std::set_terminate(terminate_handler);
  register_callback(print_memory_note);
  std::thread(work).join();
}

std::vector<report_case> out_of_memory_cases() {
  return {
      {"ThreadThatNeverMadeAGuard", [] { on_fresh_thread(allocate_with_memory_exhausted); },
       report_of("St9bad_alloc", "std::bad_alloc") + "app: out of memory\n"},
      {"ThreadWithAGuard",
       [] {
         on_fresh_thread([] {
           error_classifier_guard guard("memory/low");
           allocate_with_memory_exhausted();
         });
       },
       report_of("St9bad_alloc", "std::bad_alloc", "memory/low") + "app: out of memory\n"},
      {"ThreadWhoseGuardEnded",
       [] {
         // The inner braces destroy the guard before memory runs out, so the expected report has
         // no memory/low.
         on_fresh_thread([] {
           { error_classifier_guard guard("memory/low"); }
           allocate_with_memory_exhausted();
         });
       },
       report_of("St9bad_alloc", "std::bad_alloc") + "app: out of memory\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(OutOfMemory, TerminateReport, ::testing::ValuesIn(out_of_memory_cases()), case_name);

} // namespace
