// The fatal-signal report's installation and ownership: the handlers
// installed (the previous actions kept in the table of the reported
// signals), the word that says who writes the process's one report, the
// handler's entry, and the terminate handler's wrapper that tells it a
// terminate report is under way.
//
// Everything the crash path uses is prepared when report_fatal_signals runs
// (the previous actions, the handler, the calling thread's stack, the
// reserve stack, the process facts); on the crash path only
// async-signal-safe system calls run, and the report goes through this
// library's own copy of the report channels. The report's lines are in
// fatal_signal_report.cpp (the mappings in fatal_signal_mappings.cpp), the
// stacks in fatal_signal_stacks.cpp, the chaining to the previous handler
// and the ending in fatal_signal_chain.cpp.
#include <qelcppterminatehandler_fatal_signals.hpp>

#include "fatal_signal_chain.hpp"
#include "fatal_signal_context.hpp"
#include "fatal_signal_report.hpp"
#include "fatal_signal_stacks.hpp"
#include "fatal_signal_table.hpp"
#include "other_report_wait.hpp"
#include "report_channels.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)
namespace {

// A thread whose signal comes while another thread writes a report (of a
// signal, or the terminate report) lets that report end the process before
// it ends it itself: as long as a second terminating thread waits.
using detail::wait_for_other_report;

std::atomic<report_callback> program_callback{nullptr};
// Held by install() until the handlers are in place, so that every thread
// that opts in returns only then.
pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
bool installed = false; // under install_lock
std::terminate_handler wrapped_terminate_handler = nullptr;

// Who writes the one report of the process: 0 while nobody does, else the
// kernel's id of the writing thread shifted left by 8, with the signal in the
// low 8 bits (0: the terminate report). One word, so that taking it is one
// lock-free exchange on every target (thread ids stay below 2^22).
std::atomic<std::uint32_t> report_owner{0};
constexpr unsigned owner_signal_bits = 8;
constexpr std::uint32_t owner_signal_mask = (1U << owner_signal_bits) - 1;

// Set by the terminate wrapper on the thread that runs the terminate
// handler: the abort() that ends its report, or a fault in its callback, is
// not reported again. initial-exec: read from a signal handler.
[[gnu::tls_model("initial-exec")]] thread_local bool terminating_on_this_thread = false;

std::uint32_t owner_word(std::uint32_t thread, int signal) noexcept {
  return thread << owner_signal_bits | static_cast<std::uint32_t>(signal);
}

// Whether a thread is one of this process's. A vfork child shares this
// memory but is a process of its own: a report it took is not this
// process's.
bool in_this_process(std::uint32_t thread) noexcept {
  return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(thread), 0) == 0 || errno != ESRCH;
}

// Takes the process's one report; false, with owner, where a thread of this
// process has it.
bool take_report(std::uint32_t word, std::uint32_t& owner) noexcept {
  owner = 0;
  while (!report_owner.compare_exchange_strong(owner, word, std::memory_order_acq_rel)) {
    if (in_this_process(owner >> owner_signal_bits)) {
      return false;
    }
  }
  return true;
}

// A write to a pipe whose reader is gone, or past the file-size limit,
// raises a signal that would end the process before the report is out, or,
// left pending, by the wrong signal once the handler returns. The process is
// ending: they are ignored from here on (which also drops a pending one).
void ignore_signals_of_failed_writes() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void report_and_end(int signal, siginfo_t* info, void* context, std::uint32_t self) noexcept {
  ignore_signals_of_failed_writes();
  detail::open_channels();
  bool const stack_overflow =
      print_report(signal, *info, context, self, program_callback.load(std::memory_order_acquire));
  detail::close_channels();

  call_previous_handler(signal, info, context, !stack_overflow);
  end_by(signal, *info);
}

struct report_arguments {
  int signal;
  siginfo_t* info;
  void* context;
  std::uint32_t self;
};

// Runs on the reserve (see make_the_reserve_the_alternate_stack).
void report_on_the_reserve(void* argument) noexcept {
  auto const& report = *static_cast<report_arguments const*>(argument);
  make_the_reserve_the_alternate_stack();
  report_and_end(report.signal, report.info, report.context, report.self);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) noexcept {
  int const saved_errno = errno;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  if (terminating_on_this_thread) {
    // The terminate report's own abort(), or a fault in its callback: that
    // report is the process's report.
    call_previous_handler(signal, info, context, true);
    end_by(signal, *info);
    errno = saved_errno;
    return;
  }
  std::uint32_t const self = current_thread_id();
  std::uint32_t owner = 0;
  if (!take_report(owner_word(self, signal), owner)) {
    auto const owner_signal = static_cast<int>(owner & owner_signal_mask);
    if (owner >> owner_signal_bits == self) {
      if (owner_signal != 0) {
        end_after_a_fault_in_the_report(owner_signal);
      }
    } else {
      // One report per process: the other thread's ends it.
      wait_for_other_report();
    }
    end_by(signal, *info);
    errno = saved_errno;
    return;
  }
  keep_the_signal(*info, context);
  if (take_the_reserve(context)) {
    report_arguments arguments{signal, info, context, self};
    run_on_the_reserve(report_on_the_reserve, &arguments);
  } else {
    report_and_end(signal, info, context, self);
  }
  errno = saved_errno;
}

// Notes that a terminate report is under way before the terminate handler
// that was installed writes it.
[[noreturn]] void terminate_after_noting_it() {
  std::uint32_t const self = current_thread_id();
  std::uint32_t owner = 0;
  if (!take_report(owner_word(self, 0), owner)) {
    auto const owner_signal = static_cast<int>(owner & owner_signal_mask);
    if (owner_signal != 0 && owner >> owner_signal_bits == self) {
      // An exception left the callback of this thread's signal report.
      raise_again(owner_signal);
    } else if (owner_signal != 0) {
      wait_for_other_report();
    }
  }
  terminating_on_this_thread = true;
  wrapped_terminate_handler();
  std::abort();
}

void install_handlers() noexcept {
  map_the_reserve();
  find_process_facts();
  wrapped_terminate_handler = std::get_terminate();
  std::set_terminate(terminate_after_noting_it);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_NODEFER: a fault inside the report comes back to the handler, which
  // ends the process by the signal being reported. Every other signal waits.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigfillset(&action.sa_mask);
  for (reported_signal const& row : reported_signals) {
    sigdelset(&action.sa_mask, row.number);
  }
  for (reported_signal& row : reported_signals) {
    ::sigaction(row.number, &action, &row.previous);
  }
}

} // namespace

#pragma GCC visibility pop

// The library's one export besides fatal_signal_stack (declared with default
// visibility in the public header).
void install(report_callback callback) noexcept {
  program_callback.store(callback, std::memory_order_release);
  // The calling thread's stack lives as long as the thread.
  std::size_t unused_size = 0;
  static_cast<void>(give_signal_stack(unused_size));
  ::pthread_mutex_lock(&install_lock);
  if (!installed) {
    install_handlers();
    installed = true;
  }
  ::pthread_mutex_unlock(&install_lock);
}

} // namespace qelcppterminatehandler::fatal_signals_detail
