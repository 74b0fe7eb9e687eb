#include <qelcppterminatehandler.hpp>

#include "error_classifier.hpp"
#include "report_channels.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <pthread.h>
#include <time.h>

namespace qelcppterminatehandler {
namespace {

using detail::report_print;
using report_callback = void (*)(void (*)(char const*));

// How long a thread that terminates while another thread is reporting lets
// that report finish before it ends the process itself. Longer than the
// report's own bound on two stuck outputs (report_channels.cpp); short
// enough that a hung callback cannot keep the process alive.
constexpr time_t other_thread_report_wait_seconds = 5;

// Constant-initialized: the library has no start-up code.
std::atomic<bool> terminate_in_progress{false};
std::atomic<pthread_t> reporting_thread{};
std::atomic<report_callback> registered_callback{nullptr};

void wait_for_reporting_thread() noexcept {
  timespec remaining{other_thread_report_wait_seconds, 0};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// A write to a pipe or socket whose reader is gone raises SIGPIPE, one past
// the file-size limit SIGXFSZ: either would end the process before every
// output has the report. Blocked on the terminating thread only; the process
// ends in abort() with them still pending.
void block_signals_of_failed_writes() noexcept {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

[[noreturn]] void report_recursive_entry() {
  report_print("terminate called recursively\n");
  detail::close_channels();
  std::abort();
}

void print_type_line(std::type_info const& type) {
  char const* mangled_name = type.name();
  if (*mangled_name == '*') {
    ++mangled_name;
  }
  int status = -1;
  char* readable_name = abi::__cxa_demangle(mangled_name, nullptr, nullptr, &status);
  report_print("terminate called after throwing an instance of '");
  if (status == 0) {
    report_print(readable_name);
    std::free(readable_name);
  } else {
    report_print(mangled_name);
  }
  report_print("'\n");
}

} // namespace

void terminate_handler() {
  // Cancelled while it reports, the thread would unwind into the runtime's
  // noexcept terminate path and enter here again: the report would be cut
  // short by a misleading recursive line. It never returns to be cancelled.
  int ignored_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored_state);
  block_signals_of_failed_writes();
  if (terminate_in_progress.exchange(true, std::memory_order_acq_rel)) {
    // Another thread that fails at the same time (memory ran out for
    // everyone) must not cut short the report that explains the crash.
    if (pthread_equal(reporting_thread.load(std::memory_order_acquire), pthread_self()) == 0) {
      wait_for_reporting_thread();
    }
    report_recursive_entry();
  }
  reporting_thread.store(pthread_self(), std::memory_order_release);

  detail::open_channels();
  if (std::type_info const* type = abi::__cxa_current_exception_type()) {
    print_type_line(*type);
    try {
      throw;
    } catch (std::exception const& exception) {
      report_print("  what(): ");
      report_print(exception.what());
      report_print("\n");
      if (char const* classifier = detail::current_error_classifier()) {
        report_print("  error_classifier: ");
        report_print(classifier);
        report_print("\n");
      }
    } catch (...) {
    }
  } else {
    report_print("terminate called without an active exception\n");
  }

  if (report_callback callback = registered_callback.load(std::memory_order_acquire)) {
    callback(report_print);
  }
  detail::close_channels();
  std::abort();
}

void register_callback(report_callback callback) noexcept {
  registered_callback.store(callback, std::memory_order_release);
}

} // namespace qelcppterminatehandler
