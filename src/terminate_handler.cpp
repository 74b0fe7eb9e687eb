#include <qelcppterminatehandler.hpp>

#include "error_classifier.hpp"
#include "other_report_wait.hpp"
#include "report_channels.hpp"
#include "type_name_demangler.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <typeinfo>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

namespace qelcppterminatehandler {
namespace {

using detail::report_print;
using detail::report_print_on_a_line_of_its_own;
using report_callback = void (*)(void (*)(char const*));

// The process whose report is under way (0: none yet). A process id
// rather than a flag, so that a child forked while its parent reports
// (which inherits the memory, not the report) writes its own report.
// Constant-initialized: the library has no start-up code.
std::atomic<pid_t> reporting_process{0};
std::atomic<pthread_t> reporting_thread{};
std::atomic<report_callback> registered_callback{nullptr};

// A write to a pipe or socket whose reader is gone raises SIGPIPE, one past
// the file-size limit SIGXFSZ: either would end the process before every
// output has the report. A write to a terminal from a background job raises
// SIGTTOU where the terminal has tostop set, which would stop the process
// for good, with no byte written (on a device the serial console is the
// shell's terminal). Blocked on the terminating thread only; the process
// ends in abort() with them still pending.
void block_signals_that_writes_raise() noexcept {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGXFSZ);
  sigaddset(&signals, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Takes the report for this process: true on its first entry. A report
// that the memory shows under way in another process was its parent's,
// forked from: this process's first entry takes it over with whole
// allowances.
bool take_report() noexcept {
  pid_t const self = ::getpid();
  pid_t owner = 0;
  if (reporting_process.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
    return true;
  }
  if (owner != self && reporting_process.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
    detail::renew_allowances();
    return true;
  }
  return false;
}

constexpr char recursive_line[] = "terminate called recursively\n";

[[noreturn]] void report_recursive_entry() {
  report_print(recursive_line);
  detail::close_channels();
  std::abort();
}

// The readable name without the heap: a crash may come with the heap
// broken, or on a thread whose signal handler interrupted the allocator
// while it held its lock.
void print_type_line(std::type_info const& type) {
  char const* mangled_name = type.name();
  if (*mangled_name == '*') {
    ++mangled_name;
  }
  char readable_name[detail::readable_type_name_capacity];
  bool const demangled = detail::demangle_type_name(mangled_name, readable_name, sizeof readable_name);
  report_print("terminate called after throwing an instance of '");
  report_print(demangled ? readable_name : mangled_name);
  report_print("'\n");
}

// A fault of the reporting thread while the report is written (the
// callback ran the thread's stack into its guard page, say) still ends the
// process by SIGABRT, with the lines written so far out. Its handler runs
// on an alternate stack, the thread's own or, where it has none, this one:
// static, since the report maps nothing, and one is enough, for one report
// per process. The handler itself needs little of it.
constexpr std::size_t fault_stack_bytes = std::size_t{16} * 1024;
alignas(16) char fault_stack[fault_stack_bytes];

constexpr int ended_faults[] = {SIGSEGV, SIGBUS};
struct sigaction actions_before[std::size(ended_faults)];
// Set once: a child forked from the callback, which takes the report over,
// keeps its parent's actions_before rather than saving this handler there.
bool fault_handler_installed = false;

// Another thread's fault goes where it went before.
void on_fault_while_reporting(int signal, siginfo_t* info, void* context) {
  if (pthread_equal(reporting_thread.load(std::memory_order_acquire), pthread_self()) != 0) {
    detail::close_channels();
    std::abort();
  }
  struct sigaction const& before = actions_before[signal == SIGBUS ? 1 : 0];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal);
  } else {
    // Under the default action the fault comes again on return, or, sent
    // by a process, is sent again.
    ::sigaction(signal, &before, nullptr);
    if (info->si_code <= 0) {
      static_cast<void>(::raise(signal));
    }
  }
}

void end_by_sigabrt_after_a_fault() noexcept {
  if (fault_handler_installed) {
    return;
  }
  fault_handler_installed = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t own{};
    own.ss_sp = fault_stack;
    own.ss_size = fault_stack_bytes;
    ::sigaltstack(&own, nullptr);
  }
  struct sigaction on_fault {};
  on_fault.sa_sigaction = on_fault_while_reporting;
  on_fault.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&on_fault.sa_mask);
  for (std::size_t i = 0; i < std::size(ended_faults); ++i) {
    ::sigaction(ended_faults[i], &on_fault, &actions_before[i]);
  }
}

} // namespace

void terminate_handler() {
  // Cancelled while it reports, the thread would unwind into the runtime's
  // noexcept terminate path and enter here again: the report would be cut
  // short by a misleading recursive line. It never returns to be cancelled.
  int ignored_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored_state);
  block_signals_that_writes_raise();
  if (!take_report()) {
    // Another thread that fails at the same time (memory ran out for
    // everyone) must not cut short the report that explains the crash.
    if (pthread_equal(reporting_thread.load(std::memory_order_acquire), pthread_self()) == 0) {
      detail::wait_for_other_report();
      // That thread may still be writing: its outputs stay open, since a
      // number closed here would be handed to the next file the process
      // opens (a SIGABRT handler's dump file) and get the rest of its
      // report. Its last line may be cut: this one starts a line of its
      // own.
      report_print_on_a_line_of_its_own(recursive_line);
      std::abort();
    }
    report_recursive_entry();
  }
  reporting_thread.store(pthread_self(), std::memory_order_release);
  end_by_sigabrt_after_a_fault();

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
