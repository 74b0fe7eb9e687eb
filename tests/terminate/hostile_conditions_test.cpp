// End-to-end: the report on a bad day — no descriptors left, standard error
// closed, huge and odd texts, a what() or callback that fails, a small stack.
#include "report_case.hpp"
#include "test_support.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

namespace hostile {

[[gnu::noinline]] char const* fail_in_what() { throw std::runtime_error("from what()"); }

// what() is noexcept: an exception inside it terminates again.
struct throwing_what : std::exception {
  char const* what() const noexcept override { return fail_in_what(); }
};

} // namespace hostile

namespace {

using qelcppterminatehandler::error_classifier_guard;
using qelcppterminatehandler::register_callback;
using qelcppterminatehandler::terminate_handler;

using test_support::one_mebibyte;
using test_support::run_on_small_stack;

// The console's text goes to standard error, which is in the given state.
sandbox::options console_unopenable_and_standard_error(sandbox::standard_error kind) {
  sandbox::options how;
  how.console_openable = false;
  how.standard_error = kind;
  return how;
}

// A thread of 16 KiB whose own frames take 2 KiB above the throw: its
// stack mapped here, with a page below it that cannot be written (the C
// library's smallest thread is 128 KiB on MIPS).
constexpr std::size_t sixteen_kib = 16 * 1024;
constexpr std::size_t own_frames_bytes = 2 * 1024;

void (*small_thread_body)() = nullptr;

[[gnu::noinline]] void with_own_frames() {
  char volatile frames[own_frames_bytes - 256];
  frames[0] = 1;
  small_thread_body();
  frames[1] = frames[0];
}

void run_on_sixteen_kib_thread(void (*body)()) {
  auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* const mapping = static_cast<char*>(
      ::mmap(nullptr, page + sixteen_kib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::mprotect(mapping, page, PROT_NONE);
  small_thread_body = body;
  static ucontext_t back;
  ucontext_t thread{};
  ::getcontext(&thread);
  thread.uc_stack.ss_sp = mapping + page;
  thread.uc_stack.ss_size = sixteen_kib;
  thread.uc_link = &back;
  ::makecontext(&thread, with_own_frames, 0);
  ::swapcontext(&back, &thread);
}

// A callback that needs more stack than the thread has left.
[[gnu::noinline]] void use_sixteen_kib(void (*print)(char const*)) {
  char volatile deep[sixteen_kib];
  for (std::size_t i = 0; i < sizeof deep; i += 256) {
    deep[i] = 1;
  }
  print(deep[256] == 1 ? "after the deep frame\n" : "\n");
}

void deep_callback(void (*print)(char const*)) {
  print("before the deep frame\n");
  use_sixteen_kib(print);
}

report_case no_descriptor_left() {
  return {"NoDescriptorLeft",
          [] {
            rlimit const only_standard_streams{3, 3};
            setrlimit(RLIMIT_NOFILE, &only_standard_streams);
            throw_disk_full();
          },
          disk_full_report, outputs::standard_error_only};
}

std::vector<report_case> small_thread_cases() {
  return {
      {"SixteenKibThread",
       [] {
         run_on_sixteen_kib_thread([] {
           error_classifier_guard guard("small/thread");
           throw_disk_full();
         });
       },
       report_of("std::runtime_error", "disk full", "small/thread")},
      // The callback runs out of stack: the report's own lines are out, and
      // the process still ends by SIGABRT.
      {"SixteenKibThreadWithADeepCallback",
       [] {
         register_callback(deep_callback);
         run_on_sixteen_kib_thread([] {
           error_classifier_guard guard("small/thread");
           throw_disk_full();
         });
       },
       report_of("std::runtime_error", "disk full", "small/thread") + "before the deep frame\n"},
  };
}

std::vector<report_case> hostile_cases() {
  std::vector<report_case> cases = {
      {"StandardErrorClosedAndConsoleUnopenable", throw_disk_full, disk_full_report, outputs::crash_log_only,
       console_unopenable_and_standard_error(sandbox::standard_error::closed)},
      // The signals that these writes raise must not end the process before
      // the crash log has the whole report.
      {"StandardErrorAPipeWithoutReader", throw_disk_full, disk_full_report, outputs::crash_log_only,
       console_unopenable_and_standard_error(sandbox::standard_error::broken_pipe)},
      {"StandardErrorAtTheFileSizeLimit", throw_disk_full, disk_full_report, outputs::crash_log_only,
       console_unopenable_and_standard_error(sandbox::standard_error::at_file_size_limit)},
      {"MebibyteWhat", [] { throw_uncaught(std::string(one_mebibyte, 'w')); },
       report_of("std::runtime_error", std::string(one_mebibyte, 'w'))},
      {"MebibyteClassifier",
       [] {
         error_classifier_guard guard(std::string(one_mebibyte, 'c'));
         throw_disk_full();
       },
       report_of("std::runtime_error", "disk full", std::string(one_mebibyte, 'c'))},
      {"BytesThatAreNotUtf8PassUnchanged",
       [] {
         error_classifier_guard guard("\xc3\x28\xa0\xa1");
         throw_uncaught("\xff\xfe\x80 raw");
       },
       report_of("std::runtime_error", "\xff\xfe\x80 raw", "\xc3\x28\xa0\xa1")},
      {"ClassifierEndsAtEmbeddedNul",
       [] {
         error_classifier_guard guard(std::string("shown\0hidden", 12));
         throw_disk_full();
       },
       report_of("std::runtime_error", "disk full", "shown")},
      {"WhatThatThrows",
       [] {
         std::set_terminate(terminate_handler);
         throw hostile::throwing_what();
       },
       "terminate called after throwing an instance of 'hostile::throwing_what'\n"
       "  what(): terminate called recursively\n"},
      {"CallbackThatThrows",
       [] {
         register_callback([](void (*print)(char const*)) {
           print("before the throw\n");
           throw std::runtime_error("from the callback");
         });
         throw_disk_full();
       },
       disk_full_report + "before the throw\n"},
      {"SmallStack",
       [] {
         run_on_small_stack([](void*) -> void* {
           error_classifier_guard guard("small/stack");
           throw_disk_full();
         });
       },
       report_of("std::runtime_error", "disk full", "small/stack")},
  };
  // A sanitizer's own checks need descriptors too: without any, they report
  // faults they could not check. Its frames are larger, and it does not
  // follow a stack that the program switched to itself.
  if (!QEL_SANITIZED) {
    cases.push_back(no_descriptor_left());
    for (report_case& c : small_thread_cases()) {
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, TerminateReport, ::testing::ValuesIn(hostile_cases()), case_name);

} // namespace
