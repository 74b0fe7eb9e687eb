// End-to-end: the report on a bad day — no descriptors left, standard error
// closed, huge and odd texts, a what() or callback that fails, a small stack.
#include "report_case.hpp"
#include "test_support.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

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

report_case no_descriptor_left() {
  return {"NoDescriptorLeft",
          [] {
            rlimit const only_standard_streams{3, 3};
            setrlimit(RLIMIT_NOFILE, &only_standard_streams);
            throw_disk_full();
          },
          disk_full_report, outputs::standard_error_only};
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
  // faults they could not check.
  if (!QEL_SANITIZED) {
    cases.push_back(no_descriptor_left());
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hostile, TerminateReport, ::testing::ValuesIn(hostile_cases()), case_name);

} // namespace
