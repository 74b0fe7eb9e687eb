// The fatal-signal report: its handler, the terminate handler's wrapper that
// tells it a terminate report is under way, and the alternate signal stacks.
//
// Everything the crash path uses is prepared when report_fatal_signals runs
// (the previous actions, the handler, the calling thread's stack); on the
// crash path only async-signal-safe system calls run, and the report goes
// through this library's own copy of the report channels.
#include <qelcppterminatehandler_fatal_signals.hpp>

#include "other_report_wait.hpp"
#include "report_channels.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace qelcppterminatehandler {
namespace {

using detail::report_print;
using report_callback = void (*)(void (*)(char const*));
using backtrace_detail::line;

constexpr int reported_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr std::size_t reported_signal_count = sizeof reported_signals / sizeof reported_signals[0];

// A thread whose signal comes while another thread writes a report (of a
// signal, or the terminate report) lets that report end the process before
// it ends it itself: as long as a second terminating thread waits.
using detail::wait_for_other_report;

// The report with print_backtrace from the callback takes about 11 KiB of
// it; the rest is for what else the callback does.
constexpr std::size_t signal_stack_bytes = std::size_t{64} * 1024;

std::atomic<report_callback> program_callback{nullptr};
std::atomic<bool> installed{false};
// Written before the handlers are installed, read only by them.
struct sigaction previous_actions[reported_signal_count];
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

std::uint32_t current_thread_id() noexcept { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::uint32_t owner_word(std::uint32_t thread, int signal) noexcept {
  return thread << owner_signal_bits | static_cast<std::uint32_t>(signal);
}

// --- The report's lines.

struct named_code {
  int signal; // 0: any signal
  int code;
  char const* name;
};

constexpr named_code code_names[] = {
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
    {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
#ifdef SEGV_BNDERR
    {SIGSEGV, SEGV_BNDERR, "SEGV_BNDERR"},
#endif
#ifdef SEGV_PKUERR
    {SIGSEGV, SEGV_PKUERR, "SEGV_PKUERR"},
#endif
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
#ifdef BUS_MCEERR_AR
    {SIGBUS, BUS_MCEERR_AR, "BUS_MCEERR_AR"},
    {SIGBUS, BUS_MCEERR_AO, "BUS_MCEERR_AO"},
#endif
    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
    {SIGILL, ILL_COPROC, "ILL_COPROC"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
    {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
    {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
    {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
#ifdef TRAP_BRANCH
    {SIGTRAP, TRAP_BRANCH, "TRAP_BRANCH"},
    {SIGTRAP, TRAP_HWBKPT, "TRAP_HWBKPT"},
#endif
    {0, SI_USER, "SI_USER"},
    {0, SI_KERNEL, "SI_KERNEL"},
    {0, SI_QUEUE, "SI_QUEUE"},
    {0, SI_TIMER, "SI_TIMER"},
    {0, SI_MESGQ, "SI_MESGQ"},
    {0, SI_ASYNCIO, "SI_ASYNCIO"},
    {0, SI_SIGIO, "SI_SIGIO"},
    {0, SI_TKILL, "SI_TKILL"},
};

char const* signal_name(int signal) noexcept {
  switch (signal) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGTRAP:
    return "SIGTRAP";
  default:
    return "SIGABRT";
  }
}

char const* code_name(int signal, int code) noexcept {
  for (named_code const& named : code_names) {
    if ((named.signal == signal || named.signal == 0) && named.code == code) {
      return named.name;
    }
  }
  return nullptr;
}

bool sent_by_a_process(int code) noexcept { return code == SI_USER || code == SI_TKILL || code == SI_QUEUE; }

// The fault-specific codes are positive and below SI_KERNEL; the kernel gives
// each of them with the fault's address.
bool has_fault_address(int code) noexcept { return code > 0 && code != SI_KERNEL; }

void append_hex(line& out, std::uintptr_t value) noexcept {
  constexpr unsigned digits = sizeof value * 2;
  char text[digits + 1];
  for (unsigned i = digits; i-- > 0; value >>= 4) {
    text[i] = "0123456789abcdef"[value & 15];
  }
  text[digits] = '\0';
  out.append("0x");
  out.append(text);
}

void append_decimal(line& out, long value) noexcept {
  if (value < 0) {
    out.append("-");
  }
  out.append_number(value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value), 10);
}

void print_signal_line(int signal, siginfo_t const& info) noexcept {
  line out;
  out.append("fatal signal ");
  out.append(signal_name(signal));
  out.append(": ");
  if (char const* name = code_name(signal, info.si_code)) {
    out.append(name);
    if (sent_by_a_process(info.si_code)) {
      out.append(" from pid ");
      append_decimal(out, info.si_pid);
    } else if (has_fault_address(info.si_code)) {
      out.append(" at ");
      append_hex(out, reinterpret_cast<std::uintptr_t>(info.si_addr));
    }
  } else {
    out.append("code ");
    append_decimal(out, info.si_code);
  }
  out.append("\n");
  report_print(out.text);
}

void print_thread_line(std::uint32_t thread) noexcept {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  name[sizeof name - 1] = '\0';
  line out;
  out.append("  thread: ");
  out.append_number(thread, 10);
  out.append(" '");
  out.append(name);
  out.append("'\n");
  report_print(out.text);
}

void print_registers_line(void const* context) noexcept {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
  line out;
  out.append("  registers: pc=");
#if defined(__x86_64__)
  append_hex(out, static_cast<std::uintptr_t>(machine->gregs[REG_RIP]));
  out.append(" sp=");
  append_hex(out, static_cast<std::uintptr_t>(machine->gregs[REG_RSP]));
#elif defined(__mips__)
  // 64 bits wide in the context even on o32.
  constexpr int return_address_register = 31;
  constexpr int stack_pointer_register = 29;
  append_hex(out, static_cast<std::uintptr_t>(machine->pc));
  out.append(" ra=");
  append_hex(out, static_cast<std::uintptr_t>(machine->gregs[return_address_register]));
  out.append(" sp=");
  append_hex(out, static_cast<std::uintptr_t>(machine->gregs[stack_pointer_register]));
#elif defined(__aarch64__)
  append_hex(out, static_cast<std::uintptr_t>(machine->pc));
  out.append(" sp=");
  append_hex(out, static_cast<std::uintptr_t>(machine->sp));
#else
#error "the registers line is not written for this processor"
#endif
  out.append("\n");
  report_print(out.text);
}

// --- Ending the process by the original signal.

// Where the processors that this is known for leave the pc after a fault,
// and after a trap: on the instruction, so that it runs again on return.
// MIPS's break and trap instructions stay on themselves; x86_64's int3 and
// single steps go past.
#if defined(__x86_64__) || defined(__mips__)
constexpr bool faults_found_by_the_processor_stay_on_the_instruction = true;
#else
constexpr bool faults_found_by_the_processor_stay_on_the_instruction = false;
#endif
#if defined(__mips__)
constexpr bool traps_stay_on_the_instruction = true;
#else
constexpr bool traps_stay_on_the_instruction = false;
#endif

// Whether returning from the handler runs the instruction that raised the
// signal again, which then raises it again: a fault found by the processor
// leaves the pc on the faulting instruction. Not so for a signal sent by a
// process, an action-optional machine check, or a trap that the processor
// has stepped past (x86_64's int3, single steps).
bool faults_again_when_resumed(int signal, siginfo_t const& info) noexcept {
  if (info.si_code <= 0) {
    return false;
  }
  switch (signal) {
  case SIGSEGV:
  case SIGILL:
  case SIGFPE:
    return faults_found_by_the_processor_stay_on_the_instruction;
  case SIGBUS:
#ifdef BUS_MCEERR_AO
    return faults_found_by_the_processor_stay_on_the_instruction && info.si_code != BUS_MCEERR_AO;
#else
    return faults_found_by_the_processor_stay_on_the_instruction;
#endif
  case SIGTRAP:
    return traps_stay_on_the_instruction;
  default:
    return false;
  }
}

void restore_default_action(int signal) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
}

// Raises the signal again on this thread, under its default action; it ends
// the process as soon as this system call returns.
void raise_again(int signal) noexcept {
  restore_default_action(signal);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(current_thread_id()), signal);
}

// Ends the process by this signal: the handler returns into the faulting
// instruction under the default action, or the signal is raised again.
void end_by(int signal, siginfo_t const& info) noexcept {
  if (faults_again_when_resumed(signal, info)) {
    restore_default_action(signal);
  } else {
    raise_again(signal);
  }
}

std::size_t index_of(int signal) noexcept {
  std::size_t i = 0;
  while (i + 1 < reported_signal_count && reported_signals[i] != signal) {
    ++i;
  }
  return i;
}

// Calls the handler that was installed before ours, as the kernel would have.
void call_previous_handler(int signal, siginfo_t* info, void* context) {
  struct sigaction const& previous = previous_actions[index_of(signal)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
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

void on_fatal_signal(int signal, siginfo_t* info, void* context) noexcept {
  int const saved_errno = errno;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  if (terminating_on_this_thread) {
    // The terminate report's own abort(), or a fault in its callback: that
    // report is the process's report.
    call_previous_handler(signal, info, context);
    end_by(signal, *info);
    errno = saved_errno;
    return;
  }
  std::uint32_t const self = current_thread_id();
  std::uint32_t owner = 0;
  if (!report_owner.compare_exchange_strong(owner, owner_word(self, signal), std::memory_order_acq_rel)) {
    auto const owner_signal = static_cast<int>(owner & owner_signal_mask);
    if (owner >> owner_signal_bits == self) {
      // A fault inside this thread's report or callback: the process ends by
      // the signal being reported, never in a loop.
      if (owner_signal != 0) {
        raise_again(owner_signal);
      }
    } else {
      // One report per process: the other thread's ends it.
      wait_for_other_report();
    }
    end_by(signal, *info);
    errno = saved_errno;
    return;
  }

  ignore_signals_of_failed_writes();
  detail::open_channels();
  print_signal_line(signal, *info);
  print_thread_line(self);
  print_registers_line(context);
  if (report_callback callback = program_callback.load(std::memory_order_acquire)) {
    callback(report_print);
  }
  detail::close_channels();

  call_previous_handler(signal, info, context);
  end_by(signal, *info);
  errno = saved_errno;
}

// Notes that a terminate report is under way before the terminate handler
// that was installed writes it.
[[noreturn]] void terminate_after_noting_it() {
  std::uint32_t const self = current_thread_id();
  std::uint32_t owner = 0;
  if (!report_owner.compare_exchange_strong(owner, owner_word(self, 0), std::memory_order_acq_rel)) {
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

// Gives the calling thread an alternate signal stack unless it has one; the
// mapping, with a guard page below it, or null.
void* give_signal_stack(std::size_t& mapping_size) noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return nullptr;
  }
  auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t const size = page + signal_stack_bytes;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = signal_stack_bytes;
  if (::mprotect(mapping, page, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return nullptr;
  }
  mapping_size = size;
  return mapping;
}

} // namespace

namespace fatal_signals_detail {

void install(report_callback callback) noexcept {
  program_callback.store(callback, std::memory_order_release);
  // The calling thread's stack lives as long as the thread.
  std::size_t unused_size = 0;
  static_cast<void>(give_signal_stack(unused_size));
  if (installed.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  wrapped_terminate_handler = std::get_terminate();
  std::set_terminate(terminate_after_noting_it);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_NODEFER: a fault inside the report comes back to the handler, which
  // ends the process by the signal being reported. Every other signal waits.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigfillset(&action.sa_mask);
  for (int signal : reported_signals) {
    sigdelset(&action.sa_mask, signal);
  }
  for (std::size_t i = 0; i < reported_signal_count; ++i) {
    ::sigaction(reported_signals[i], &action, &previous_actions[i]);
  }
}

} // namespace fatal_signals_detail

fatal_signal_stack::fatal_signal_stack() noexcept : mapping_(give_signal_stack(mapping_size_)) {}

fatal_signal_stack::~fatal_signal_stack() {
  if (mapping_ == nullptr) {
    return;
  }
  stack_t current{};
  auto const page = mapping_size_ - signal_stack_bytes;
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping_) + page) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
  }
  ::munmap(mapping_, mapping_size_);
}

} // namespace qelcppterminatehandler
