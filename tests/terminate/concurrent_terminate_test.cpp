// End-to-end: threads that terminate at the same time, and a report that
// hangs while another thread terminates.
#include "hung_callback.hpp"
#include "many_threads_throw.hpp"
#include "report_case.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using qelcppterminatehandler::register_callback;
using qelcppterminatehandler::terminate_handler;

// The second thread gives the hung report its time, then ends the process.
void callback_hangs_while_other_thread_terminates() {
  std::set_terminate(terminate_handler);
  register_callback(hung_callback::print_and_hang);
  std::thread([] {
    hung_callback::wait_until(hung_callback::entered);
    throw std::runtime_error("second failure");
  }).detach();
  throw std::runtime_error("first failure");
}

std::atomic<pthread_t> reporting_thread{};
std::atomic<bool> reporting_thread_known{false};
std::atomic<bool> cancel_requested{false};

// Prints a line, lets another thread cancel this one, then prints through
// print(), a cancellation point, again.
void callback_that_is_cancelled(void (*print)(char const*)) {
  print("callback before the cancel\n");
  reporting_thread = pthread_self();
  reporting_thread_known = true;
  hung_callback::wait_until(cancel_requested);
  print("callback after the cancel\n");
}

void reporting_thread_cancelled_while_its_callback_runs() {
  std::set_terminate(terminate_handler);
  register_callback(callback_that_is_cancelled);
  std::thread([] {
    hung_callback::wait_until(reporting_thread_known);
    pthread_cancel(reporting_thread);
    cancel_requested = true;
  }).detach();
  throw std::runtime_error("first failure");
}

std::vector<report_case> concurrent_cases() {
  return {
      {"ManyThreadsLeaveOneWholeReport", many_threads::throw_at_once,
       report_of("std::runtime_error", many_threads::what, many_threads::classifier) + "footer\n"},
      {"HungCallbackEndsAfterTheWait", callback_hangs_while_other_thread_terminates,
       report_of("std::runtime_error", "first failure") + hung_callback::line + "terminate called recursively\n"},
      {"CancelledWhileItsCallbackRunsReportsWhole", reporting_thread_cancelled_while_its_callback_runs,
       report_of("std::runtime_error", "first failure") + "callback before the cancel\ncallback after the cancel\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Concurrent, TerminateReport, ::testing::ValuesIn(concurrent_cases()), case_name);

} // namespace

namespace {

int race_runs() {
  char const* runs = std::getenv("QEL_RACE_RUNS");
  return runs != nullptr ? std::atoi(runs) : 300;
}

// The race again and again: not one run may leave a second report, a
// recursive line or a torn report, or end by anything but SIGABRT.
TEST(ManyThreadsRepeated, NeverMoreThanOneWholeReport) {
  std::string const expected =
      report_of("std::runtime_error", many_threads::what, many_threads::classifier) + "footer\n";
  int const runs = race_runs();
  int torn_reports = 0;
  int other_ends = 0;
  std::string first_difference;
  for (int run = 0; run < runs; ++run) {
    sandbox::outcome const result = sandbox::run({}, many_threads::throw_at_once);
    SANDBOX_SKIP_IF_UNAVAILABLE(result);
    if (result.console != expected || result.crash_log != expected || !result.standard_error.empty()) {
      ++torn_reports;
      if (first_difference.empty()) {
        first_difference = "console:\n" + result.console + "crash log:\n" + result.crash_log;
      }
    }
    if (!result.aborted()) {
      ++other_ends;
    }
  }
  std::printf("%d runs of %d threads each: %d not exactly one whole report, %d not ended by SIGABRT\n", runs,
              many_threads::thread_count, torn_reports, other_ends);
  EXPECT_EQ(torn_reports, 0) << first_difference;
  EXPECT_EQ(other_ends, 0);
}

} // namespace
