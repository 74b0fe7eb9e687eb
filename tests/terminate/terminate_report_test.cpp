// End-to-end: the report that a terminating process leaves on the console,
// in the crash log and on standard error, byte for byte.
#include "report_case.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace app::storage {
struct disk_full : std::runtime_error {
  disk_full() : std::runtime_error("no space left on /data") {}
};
// The parameters serve only to shape the type's name: a nested template with a default argument
// and a negative number, both of which the report has to spell out.
template <class Payload, int Code> struct tagged_error : std::logic_error {
  tagged_error() : std::logic_error("tagged") {}
};
// Has no std::exception base, so the handler can name its type but has no what() to ask.
struct plain_failure {
  int code = 7;
};
} // namespace app::storage

namespace {

using qelcppterminatehandler::error_classifier_guard;
using qelcppterminatehandler::register_callback;
using qelcppterminatehandler::terminate_handler;

// A null what() is legal C++, so the handler must not pass it on as a string; the report keeps the
// what() line with nothing after the colon and space.
struct null_what_error : std::exception {
  char const* what() const noexcept override { return nullptr; }
};

void print_two_lines(void (*print)(char const*)) {
  print("app: version 4.2\n");
  print("app: uptime 17 s\n");
}

sandbox::options console_unopenable() {
  sandbox::options how;
  how.console_openable = false;
  return how;
}

sandbox::options crash_log_absent() {
  sandbox::options how;
  how.crash_log_present = false;
  return how;
}

// Builds on console_unopenable(), so both usual destinations are missing and only standard error
// is left.
sandbox::options neither_output() {
  sandbox::options how = console_unopenable();
  how.crash_log_present = false;
  return how;
}

std::vector<report_case> report_lines_cases() {
  return {
      {"RuntimeErrorUncaughtOnMainThread", throw_disk_full, disk_full_report},
      {"RuntimeErrorInsideGuard",
       [] {
         error_classifier_guard guard("storage/flush");
         throw_disk_full();
       },
       report_of("std::runtime_error", "disk full", "storage/flush")},
      {"IntIgnoresClassifier",
       [] {
         std::set_terminate(terminate_handler);
         // The label is set yet must not show: the what() and classifier lines belong to
         // exceptions derived from std::exception, and an int gets the first line alone.
         error_classifier_guard guard("storage/flush");
         throw 42;
       },
       "terminate called after throwing an instance of 'int'\n"},
      {"UserTypeInNamespace",
       [] {
         std::set_terminate(terminate_handler);
         throw app::storage::disk_full();
       },
       report_of("app::storage::disk_full", "no space left on /data")},
      {"UserTemplateType",
       [] {
         std::set_terminate(terminate_handler);
         // The expected text is the demangler's spelling, with the allocator written out and a
         // space between the closing brackets, not the spelling used here.
         throw app::storage::tagged_error<std::vector<int>, -3>();
       },
       report_of("app::storage::tagged_error<std::vector<int, std::allocator<int> >, -3>", "tagged")},
      {"NonStdExceptionWithClassifierSet",
       [] {
         std::set_terminate(terminate_handler);
         error_classifier_guard guard("storage/flush");
         throw app::storage::plain_failure();
       },
       "terminate called after throwing an instance of 'app::storage::plain_failure'\n"},
      {"PointerTypeIsNamedReadably",
       [] {
         std::set_terminate(terminate_handler);
         // Static because only the pointer is copied into the exception; the object it points to
         // has to outlive the throw.
         static app::storage::plain_failure failure;
         throw &failure;
       },
       "terminate called after throwing an instance of 'app::storage::plain_failure*'\n"},
      {"NoActiveException",
       [] {
         error_classifier_guard guard("storage/flush");
         // Called directly, with nothing thrown: the handler finds no current exception and leaves
         // out the label even though the guard is alive.
         terminate_handler();
       },
       "terminate called without an active exception\n"},
      {"StdTerminateWithoutException",
       [] {
         std::set_terminate(terminate_handler);
         std::terminate();
       },
       "terminate called without an active exception\n"},
      {"UncaughtOnWorkerThread",
       [] {
         std::set_terminate(terminate_handler);
         std::thread([] {
           // The guard sits on the worker's own stack. The expected label shows that it is still
           // in force when the handler runs: an uncaught exception terminates before the stack is
           // unwound, or the guard would have emptied the classifier.
           error_classifier_guard guard("worker/io");
           throw std::runtime_error("disk full");
         }).join();
       },
       report_of("std::runtime_error", "disk full", "worker/io")},
      {"MainThreadGuardDoesNotLabelWorker",
       [] {
         std::set_terminate(terminate_handler);
         // The label belongs to the main thread and is still set while the worker throws. The
         // worker never made a guard, so its report has no classifier line.
         error_classifier_guard guard("main/loop");
         std::thread(throw_disk_full).join();
       },
       disk_full_report},
  };
}

std::vector<report_case> callback_cases() {
  return {
      {"CallbackLinesFollowReport",
       [] {
         register_callback(print_two_lines);
         throw_disk_full();
       },
       disk_full_report + "app: version 4.2\napp: uptime 17 s\n"},
      {"CallbackAfterNoExceptionLine",
       [] {
         register_callback(print_two_lines);
         // The callback runs after the line for a missing exception as well, not only after a full
         // report.
         terminate_handler();
       },
       "terminate called without an active exception\napp: version 4.2\napp: uptime 17 s\n"},
      {"ReplacedCallbackRunsAlone",
       [] {
         register_callback(print_two_lines);
         // There is one callback slot: the second registration takes the place of the first, so
         // only "second" follows the report.
         register_callback([](void (*print)(char const*)) { print("second\n"); });
         throw_disk_full();
       },
       disk_full_report + "second\n"},
      {"RemovedCallbackRunsNot",
       [] {
         register_callback(print_two_lines);
         // Registering null empties the slot, and the handler then ends the report without calling
         // anything.
         register_callback(nullptr);
         throw_disk_full();
       },
       disk_full_report},
      {"EmptyAndNullTextsPrintNothing",
       [] {
         register_callback([](void (*print)(char const*)) {
           // Neither an empty nor a null text may print or stop the callback; the line after them
           // proves that printing goes on.
           print("");
           print(nullptr);
           print("after\n");
         });
         throw_disk_full();
       },
       disk_full_report + "after\n"},
      {"CallbackThatTerminatesAgain",
       [] {
         register_callback([](void (*print)(char const*)) {
           print("before\n");
           // Enters the handler again while the first report is still in progress. What was
           // printed stays, one line notes the recursion, and neither the exception nor the
           // callback is reported a second time.
           std::terminate();
         });
         throw_disk_full();
       },
       disk_full_report + "before\nterminate called recursively\n"},
      {"CallbackThatCallsHandlerAgain",
       [] {
         // The same recursion without the runtime in between: the handler has to detect its own
         // re-entry, or it would call this callback again without end.
         register_callback([](void (*)(char const*)) { terminate_handler(); });
         throw_disk_full();
       },
       disk_full_report + "terminate called recursively\n"},
      {"NullWhatPrintsEmptyText",
       [] {
         std::set_terminate(terminate_handler);
         // The anonymous namespace shows up in the demangled name, so the expected text depends on
         // where the type is declared.
         throw null_what_error();
       },
       "terminate called after throwing an instance of '(anonymous namespace)::null_what_error'\n  what(): \n"},
  };
}

// The outputs value says where the report must appear and the sandbox options say what is missing,
// so the two have to agree. Standard error stands in for the console alone: with the console
// closed off, the report goes to standard error and the crash log, but with only the crash log
// absent it goes to the console and nowhere else.
std::vector<report_case> output_cases() {
  return {
      {"ConsoleUnopenableGoesToStandardError", throw_disk_full, disk_full_report, outputs::standard_error_and_crash_log,
       console_unopenable()},
      {"CrashLogAbsentIsSkipped", throw_disk_full, disk_full_report, outputs::console_only, crash_log_absent()},
      {"NeitherOutputLeavesStandardError", throw_disk_full, disk_full_report, outputs::standard_error_only,
       neither_output()},
      {"CallbackLinesFollowTheFallback",
       [] {
         // The callback's print has to reach the same fallback as the report itself, in the same
         // order.
         register_callback(print_two_lines);
         throw_disk_full();
       },
       disk_full_report + "app: version 4.2\napp: uptime 17 s\n", outputs::standard_error_only, neither_output()},
  };
}

// The three lists share one test body and differ in prefix, so a case name has to be unique only
// within its own list.
INSTANTIATE_TEST_SUITE_P(ReportLines, TerminateReport, ::testing::ValuesIn(report_lines_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Callback, TerminateReport, ::testing::ValuesIn(callback_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Outputs, TerminateReport, ::testing::ValuesIn(output_cases()), case_name);

} // namespace
