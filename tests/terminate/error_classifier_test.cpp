// End-to-end: the classifier line that guards leave in a report, including
// guards and terminate calls that come while threads and the process end.
#include "report_case.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using qelcppterminatehandler::error_classifier_guard;
using qelcppterminatehandler::terminate_handler;

std::string disk_full_labelled(std::string const& classifier) {
  return report_of("std::runtime_error", "disk full", classifier);
}

// Throws from a destructor, which is noexcept: the runtime terminates with
// the exception active. Not inlined, so that the compiler does not see the
// throw in a noexcept function.
[[gnu::noinline]] void fail_while_ending(char const* what) { throw std::runtime_error(what); }

struct fails_when_destroyed {
  ~fails_when_destroyed() { fail_while_ending("destroyed late"); }
};

// Holds a guard that its owner makes later, and ends it when destroyed.
struct holds_a_guard {
  std::optional<error_classifier_guard> guard;
};

struct labels_when_destroyed {
  ~labels_when_destroyed() { error_classifier_guard guard("too/late"); }
};

// Too long for the string's inline buffer: after destruction its storage is
// freed, which AddressSanitizer sees being touched.
char const heap_sized_label[] = "process/ending/a-label-longer-than-any-inline-buffer";

std::string const destroyed_late = report_of("std::runtime_error", "destroyed late");

std::vector<report_case> guard_cases() {
  return {
      {"FromStdString",
       [] {
         error_classifier_guard guard(std::string("net/rx"));
         throw_disk_full();
       },
       disk_full_labelled("net/rx")},
      {"FromCString",
       [] {
         error_classifier_guard guard("net/tx");
         throw_disk_full();
       },
       disk_full_labelled("net/tx")},
      {"TextIsCopiedAtConstruction",
       [] {
         std::string label = "net/rx";
         char buffer[] = "net/tx";
         error_classifier_guard from_string(label);
         label.assign(100, 'x');
         error_classifier_guard from_c_string(buffer);
         std::strcpy(buffer, "gone!");
         throw_disk_full();
       },
       disk_full_labelled("net/tx")},
      {"EmptyTextMeansNoClassifier",
       [] {
         error_classifier_guard guard("");
         throw_disk_full();
       },
       disk_full_report},
      {"NullTextMeansNoClassifier",
       [] {
         error_classifier_guard guard(static_cast<char const*>(nullptr));
         throw_disk_full();
       },
       disk_full_report},
      {"InnerGuardOverwritesOuter",
       [] {
         error_classifier_guard outer("outer");
         error_classifier_guard inner("inner");
         throw_disk_full();
       },
       disk_full_labelled("inner")},
      {"EndedInnerGuardLeavesClassifierEmpty",
       [] {
         error_classifier_guard outer("outer");
         { error_classifier_guard inner("inner"); }
         throw_disk_full();
       },
       disk_full_report},
      {"LongerTextAfterShorter",
       [] {
         { error_classifier_guard first("a"); }
         error_classifier_guard second(std::string(300, 'b'));
         throw_disk_full();
       },
       disk_full_labelled(std::string(300, 'b'))},
      {"WorkerGuardDoesNotLabelMain",
       [] {
         std::atomic<bool> labelled{false};
         std::thread worker([&] {
           error_classifier_guard guard("worker");
           labelled = true;
           for (;;) {
             std::this_thread::yield();
           }
         });
         worker.detach();
         while (!labelled) {
           std::this_thread::yield();
         }
         throw_disk_full();
       },
       disk_full_report},
      {"GuardDestroyedOnOtherThreadKeepsConstructorsText",
       [] {
         auto* guard = new error_classifier_guard("main/job");
         std::thread([guard] {
           error_classifier_guard own("worker/job");
           delete guard;
         }).join();
         throw_disk_full();
       },
       disk_full_labelled("main/job")},
      {"GuardDestroyedOnOtherThreadEmptiesThatThread",
       [] {
         auto* guard = new error_classifier_guard("main/job");
         std::thread([guard] {
           error_classifier_guard own("worker/job");
           delete guard;
           throw_disk_full();
         }).join();
       },
       disk_full_report},
  };
}

// A thread-specific key of the test's own, made after the library's (by the
// thread's first guard), so that its destructor runs after the classifier
// was destroyed at thread exit.
void on_thread_with_late_key_destructor(void (*destructor)(void*)) {
  std::set_terminate(terminate_handler);
  std::thread([destructor] {
    { error_classifier_guard guard(heap_sized_label); }
    pthread_key_t key;
    pthread_key_create(&key, destructor);
    pthread_setspecific(key, &key);
  }).join();
}

void fails_in_key_destructor(void*) noexcept { fail_while_ending("destroyed late"); }

void labels_and_fails_in_key_destructor(void*) noexcept {
  error_classifier_guard guard(heap_sized_label);
  fail_while_ending("destroyed late");
}

std::vector<report_case> ending_cases() {
  return {
      {"ThreadLocalDestructorAfterTheGuardEnded",
       [] {
         std::set_terminate(terminate_handler);
         std::thread([] {
           static thread_local fails_when_destroyed late;
           static_cast<void>(&late);
           error_classifier_guard guard(heap_sized_label);
         }).join();
       },
       destroyed_late},
      {"ThreadLocalGuardsWhileTheThreadEnds",
       [] {
         std::set_terminate(terminate_handler);
         std::thread([] {
           // Destroyed in reverse order, each after the guard of the last
           // line was made.
           static thread_local fails_when_destroyed late;
           static thread_local holds_a_guard holder;
           static thread_local labels_when_destroyed labels;
           static_cast<void>(&late);
           static_cast<void>(&labels);
           holder.guard.emplace(heap_sized_label);
         }).join();
       },
       destroyed_late},
      {"KeyDestructorReadsAfterClassifierDestroyed",
       [] { on_thread_with_late_key_destructor(fails_in_key_destructor); }, destroyed_late},
      {"KeyDestructorGuardAfterClassifierDestroyed",
       [] { on_thread_with_late_key_destructor(labels_and_fails_in_key_destructor); }, destroyed_late},
      {"StaticDestructorSeesAGuardThatNeverEnded",
       [] {
         std::set_terminate(terminate_handler);
         // exit() does not unwind: the main thread's guard never ends, and
         // its classifier lives until the process does.
         static fails_when_destroyed late;
         error_classifier_guard guard(heap_sized_label);
         std::exit(0);
       },
       report_of("std::runtime_error", "destroyed late", heap_sized_label)},
      {"StaticGuardsWhileTheProcessEnds",
       [] {
         std::set_terminate(terminate_handler);
         static fails_when_destroyed late;
         static holds_a_guard holder;
         static labels_when_destroyed labels;
         holder.guard.emplace(heap_sized_label);
         std::exit(0);
       },
       destroyed_late},
      {"GuardLabelsTheDestructorsOfItsThread",
       [] {
         std::set_terminate(terminate_handler);
         std::thread([] {
           error_classifier_guard guard("thread/ending");
           fails_when_destroyed fails;
         }).join();
       },
       report_of("std::runtime_error", "destroyed late", "thread/ending")},
  };
}

INSTANTIATE_TEST_SUITE_P(Guard, TerminateReport, ::testing::ValuesIn(guard_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Ending, TerminateReport, ::testing::ValuesIn(ending_cases()), case_name);

} // namespace
