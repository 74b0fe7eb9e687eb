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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

// Calls function(argument) with the stack pointer at stack_top, and returns
// with it back where it was. Its frame information names the caller's frame
// on the stack it came from: an unwinder (print_backtrace from the report's
// callback) walks through it to the signal frame and the interrupted code.
extern "C" [[gnu::visibility("hidden")]] void qel_run_on_stack(void (*function)(void*), void* argument,
                                                               void* stack_top) noexcept;

#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, @function
qel_run_on_stack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  andq $-16, %rdx
  movq %rdx, %rsp
  movq %rdi, %rax
  movq %rsi, %rdi
  callq *%rax
  movq %rbp, %rsp
  .cfi_def_cfa_register %rsp
  popq %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size qel_run_on_stack, .-qel_run_on_stack
)");
#elif defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
// The callee finds its global pointer from $t9; o32 leaves 16 bytes for the
// arguments at the callee's stack pointer.
asm(R"(
  .text
  .align 2
  .set push
  .set noreorder
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, @function
  .ent qel_run_on_stack
qel_run_on_stack:
  .cfi_startproc
  addiu $sp, $sp, -8
  .cfi_def_cfa_offset 8
  sw $ra, 4($sp)
  .cfi_offset 31, -4
  sw $fp, 0($sp)
  .cfi_offset 30, -8
  move $fp, $sp
  .cfi_def_cfa_register 30
  addiu $t0, $zero, -16
  and $a2, $a2, $t0
  addiu $sp, $a2, -16
  move $t9, $a0
  jalr $t9
  move $a0, $a1
  move $sp, $fp
  .cfi_def_cfa_register 29
  lw $ra, 4($sp)
  lw $fp, 0($sp)
  addiu $sp, $sp, 8
  .cfi_def_cfa_offset 0
  jr $ra
  nop
  .cfi_endproc
  .end qel_run_on_stack
  .size qel_run_on_stack, .-qel_run_on_stack
  .set pop
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .p2align 2
  .globl qel_run_on_stack
  .hidden qel_run_on_stack
  .type qel_run_on_stack, %function
qel_run_on_stack:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset x29, -16
  .cfi_offset x30, -8
  mov x29, sp
  .cfi_def_cfa_register x29
  and x2, x2, #-16
  mov sp, x2
  mov x16, x0
  mov x0, x1
  blr x16
  mov sp, x29
  .cfi_def_cfa_register sp
  ldp x29, x30, [sp], #16
  .cfi_def_cfa_offset 0
  .cfi_restore x29
  .cfi_restore x30
  ret
  .cfi_endproc
  .size qel_run_on_stack, .-qel_run_on_stack
)");
#else
#error "no stack switch for this processor"
#endif

namespace qelcppterminatehandler {
namespace {

using detail::report_print;
using report_callback = void (*)(void (*)(char const*));
using backtrace_detail::line;

// Whether returning from the handler runs the instruction that raised the
// signal again (see faults_again_when_resumed).
enum class on_return {
  faults_again_if_found_by_the_processor,
  traps_again_if_the_trap_stays,
  goes_on, // a signal that code raises (abort): nothing raises it again
};

// Everything the handler keeps for one signal, in one row. Constant-
// initialized (no start-up code runs for it); previous is written by
// install() before the handler can run, and only read by the handler.
struct reported_signal {
  char const* name;
  struct sigaction previous;
  int number;
  on_return returning;
};

reported_signal reported_signals[] = {
    {"SIGSEGV", {}, SIGSEGV, on_return::faults_again_if_found_by_the_processor},
    {"SIGBUS", {}, SIGBUS, on_return::faults_again_if_found_by_the_processor},
    {"SIGILL", {}, SIGILL, on_return::faults_again_if_found_by_the_processor},
    {"SIGFPE", {}, SIGFPE, on_return::faults_again_if_found_by_the_processor},
    {"SIGTRAP", {}, SIGTRAP, on_return::traps_again_if_the_trap_stays},
    {"SIGABRT", {}, SIGABRT, on_return::goes_on},
};

// The handler is installed for these signals only: each has its row.
reported_signal& row_of(int signal) noexcept {
  reported_signal* row = reported_signals;
  while (row->number != signal && row + 1 != std::end(reported_signals)) {
    ++row;
  }
  return *row;
}

// A thread whose signal comes while another thread writes a report (of a
// signal, or the terminate report) lets that report end the process before
// it ends it itself: as long as a second terminating thread waits.
using detail::wait_for_other_report;

// The report with print_backtrace from the callback takes about 11 KiB of
// it; the rest is for what else the callback does.
constexpr std::size_t signal_stack_bytes = std::size_t{64} * 1024;
// Room that the report needs on the stack it runs on: on an alternate stack
// with less left (a thread's own, of SIGSTKSZ) it moves to the reserve.
constexpr std::size_t report_stack_bytes = std::size_t{32} * 1024;

// The process's one reserve stack of signal_stack_bytes, with a guard page
// below it: mapped when the handlers are installed, so that the crash path
// maps nothing. Taken once, by the thread that writes the report.
void* reserve_stack = nullptr;
std::atomic<bool> reserve_stack_taken{false};

std::atomic<report_callback> program_callback{nullptr};
// Held by install() until the handlers are in place, so that every thread
// that opts in returns only then.
pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
bool installed = false; // under install_lock
std::terminate_handler wrapped_terminate_handler = nullptr;

// Found when opting in: the clock ticks of /proc/self/stat, and the C
// library's abort message (glibc's private __abort_msg: the assertion's or
// heap check's text that abort() is about to end the process for).
long clock_ticks_per_second = 0;
struct abort_message {
  unsigned int size; // of the whole allocation, this word included
  char text[1];      // NUL-terminated
};
abort_message* const* abort_message_pointer = nullptr;

// Who writes the one report of the process: 0 while nobody does, else the
// kernel's id of the writing thread shifted left by 8, with the signal in the
// low 8 bits (0: the terminate report). One word, so that taking it is one
// lock-free exchange on every target (thread ids stay below 2^22).
std::atomic<std::uint32_t> report_owner{0};
constexpr unsigned owner_signal_bits = 8;
constexpr std::uint32_t owner_signal_mask = (1U << owner_signal_bits) - 1;

// The signal being reported, as it came, copied when the report starts: a
// fault inside the report (its callback's) ends with the previous handler
// called with these, also where that fault's own signal frame lies over the
// first one (the callback ran its stack into the guard page). Written by the
// reporting thread only.
struct report_under_way {
  siginfo_t info;
  ucontext_t context;
  bool stack_overflow;
};
report_under_way this_report{};

constexpr std::size_t kernel_signal_set_bytes = _NSIG / 8;

void keep_the_signal(siginfo_t const& info, void const* context) noexcept {
  this_report.info = info;
  // The kernel's part only: the C library's signal set is larger than the
  // kernel's, and the signal frame may end at the top of the stack.
  std::memcpy(&this_report.context, context, offsetof(ucontext_t, uc_sigmask) + kernel_signal_set_bytes);
#if defined(__x86_64__)
  // The floating-point state lies outside the context, in the signal frame.
  auto const* original = static_cast<ucontext_t const*>(context);
  if (original->uc_mcontext.fpregs != nullptr) {
    std::memcpy(&this_report.context.__fpregs_mem, original->uc_mcontext.fpregs,
                sizeof this_report.context.__fpregs_mem);
    this_report.context.uc_mcontext.fpregs = &this_report.context.__fpregs_mem;
  }
#endif
}

// Set by the terminate wrapper on the thread that runs the terminate
// handler: the abort() that ends its report, or a fault in its callback, is
// not reported again. initial-exec: read from a signal handler.
[[gnu::tls_model("initial-exec")]] thread_local bool terminating_on_this_thread = false;

std::uint32_t current_thread_id() noexcept { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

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
  out.append(row_of(signal).name);
  out.append(": ");
  if (char const* name = code_name(signal, info.si_code)) {
    out.append(name);
    if (sent_by_a_process(info.si_code)) {
      out.append(" from pid ");
      append_decimal(out, info.si_pid);
      out.append(" uid ");
      out.append_number(info.si_uid, 10);
      if (info.si_pid == ::getpid()) {
        out.append(" (self)");
      }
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

// Where the process runs from: its executable, as /proc/self/exe names it.
// Read when the report starts, by the reporting thread only.
char program_path[backtrace_detail::path_capacity];

void read_program_path() noexcept {
  ssize_t const length = ::readlink("/proc/self/exe", program_path, sizeof program_path - 1);
  program_path[length > 0 ? length : 0] = '\0';
}

// How long the process has run, in hundredths of a second: the boot-time
// clock against the process's start in /proc/self/stat (field 22, clock
// ticks since boot). False where either is unknown.
bool process_age_centiseconds(std::uint64_t& age) noexcept {
  constexpr int start_time_field = 22;
  char text[1024];
  int const stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (stat < 0 || clock_ticks_per_second <= 0) {
    if (stat >= 0) {
      ::close(stat);
    }
    return false;
  }
  ssize_t const got = ::read(stat, text, sizeof text - 1);
  ::close(stat);
  text[got > 0 ? got : 0] = '\0';
  // The name (field 2) may hold spaces and parentheses: count from its end.
  char const* at = std::strrchr(text, ')');
  for (int field = 2; at != nullptr && *at != '\0' && field < start_time_field; ++at) {
    field += *at == ' ' ? 1 : 0;
  }
  std::uint64_t ticks = 0;
  bool digits = false;
  for (; at != nullptr && *at >= '0' && *at <= '9'; ++at, digits = true) {
    ticks = ticks * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  timespec now{};
  if (!digits || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return false;
  }
  constexpr std::uint64_t per_second = 100;
  constexpr long nanoseconds_per_hundredth = 10'000'000;
  std::uint64_t const now_centiseconds = static_cast<std::uint64_t>(now.tv_sec) * per_second +
                                         static_cast<std::uint64_t>(now.tv_nsec / nanoseconds_per_hundredth);
  std::uint64_t const start_centiseconds = ticks * per_second / static_cast<std::uint64_t>(clock_ticks_per_second);
  if (now_centiseconds < start_centiseconds) {
    return false;
  }
  age = now_centiseconds - start_centiseconds;
  return true;
}

void print_process_line() noexcept {
  line out;
  out.append("  process: ");
  append_decimal(out, ::getpid());
  out.append(" '");
  out.append(program_path);
  out.append("'");
  std::uint64_t age = 0;
  if (process_age_centiseconds(age)) {
    out.append(" up ");
    out.append_number(age / 100, 10);
    out.append(age % 100 < 10 ? ".0" : ".");
    out.append_number(age % 100, 10);
    out.append(" s");
  }
  out.append("\n");
  report_print(out.text);
}

// The interrupted code's registers, from the signal context.
#if defined(__mips__)
// 64 bits wide in the context even on o32.
constexpr int return_address_register = 31;
constexpr int stack_pointer_register = 29;
#endif

std::uintptr_t interrupted_pc(void const* context) noexcept {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__mips__) || defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->pc);
#else
#error "the interrupted pc is not known for this processor"
#endif
}

std::uintptr_t interrupted_stack_pointer(void const* context) noexcept {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
#elif defined(__mips__)
  return static_cast<std::uintptr_t>(machine->gregs[stack_pointer_register]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->sp);
#else
#error "the interrupted stack pointer is not known for this processor"
#endif
}

void print_registers_line(void const* context) noexcept {
  line out;
  out.append("  registers: pc=");
  append_hex(out, interrupted_pc(context));
#if defined(__mips__)
  out.append(" ra=");
  append_hex(out, static_cast<std::uintptr_t>(
                      static_cast<ucontext_t const*>(context)->uc_mcontext.gregs[return_address_register]));
#endif
  out.append(" sp=");
  append_hex(out, interrupted_stack_pointer(context));
  out.append("\n");
  report_print(out.text);
}

// --- The fault's context: the mappings of the pc and of the fault address.

// Appends the line of /proc/self/maps (without device and inode) of the
// mapping that holds the address, or "no mapping"; returns whether the
// process may read, write or run anything there.
bool append_mapping_of(line& out, std::uintptr_t address) noexcept {
  bool found = false;
  bool accessible = false;
  backtrace_detail::for_each_mapping([&](backtrace_detail::mapping const& m) {
    if (!m.holds(address)) {
      return m.start > address; // in address order: past it, none holds it
    }
    found = true;
    accessible = m.readable || m.writable || m.executable;
    out.append_prefix(m.text, m.head_length);
    if (m.path[0] != '\0') {
      out.append(" ");
      out.append(m.path);
    }
    return true;
  });
  if (!found) {
    out.append("no mapping");
  }
  return accessible;
}

// A fault this close to the stack pointer, where nothing may be accessed,
// is the stack running into its guard: the kernel's guard gap below a
// growing stack, or a thread stack's guard page. Frames and the locals that
// a call pushes are smaller.
constexpr std::uintptr_t stack_overflow_reach = std::uintptr_t{64} * 1024;

std::uintptr_t distance(std::uintptr_t a, std::uintptr_t b) noexcept { return a > b ? a - b : b - a; }

// Prints the mappings of the pc and of the fault address; returns whether
// the fault is a stack overflow.
bool print_fault_context(int signal, siginfo_t const& info, void const* context) noexcept {
  line pc;
  pc.append("  pc in: ");
  append_mapping_of(pc, interrupted_pc(context));
  pc.append("\n");
  report_print(pc.text);
  if (!has_fault_address(info.si_code)) {
    return false;
  }
  auto const address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  line fault;
  fault.append("  fault address in: ");
  bool const accessible = append_mapping_of(fault, address);
  bool const overflow =
      signal == SIGSEGV && !accessible && distance(address, interrupted_stack_pointer(context)) <= stack_overflow_reach;
  if (overflow) {
    fault.append(" (stack overflow)");
  }
  fault.append("\n");
  report_print(fault.text);
  return overflow;
}

// Whether the interrupted stack has room below its frame to run a handler.
bool interrupted_stack_writable(void const* context, std::uintptr_t below) noexcept {
  std::uintptr_t const address = interrupted_stack_pointer(context) - below;
  bool writable = false;
  backtrace_detail::for_each_mapping([&](backtrace_detail::mapping const& m) {
    writable = m.holds(address) && m.writable;
    return m.end > address;
  });
  return writable;
}

// The C library's message for the abort, where it left one: glibc keeps
// the text that an assertion or a heap check printed in __abort_msg, a
// word with the allocation's size followed by the NUL-terminated text. Its
// first line is printed.
void print_abort_message() noexcept {
  abort_message const* message = abort_message_pointer != nullptr ? *abort_message_pointer : nullptr;
  if (message == nullptr || message->size <= offsetof(abort_message, text)) {
    return;
  }
  std::size_t const room = message->size - offsetof(abort_message, text);
  std::size_t length = 0;
  while (length < room && message->text[length] != '\0' && message->text[length] != '\n') {
    ++length;
  }
  line out;
  out.append("  abort message: ");
  out.append_prefix(message->text, length);
  out.append("\n");
  report_print(out.text);
}

// The pc as a backtrace of one frame, where the callback printed none: its
// module, the offset in it and the module's build ID, which the host tools
// symbolize. _dl_find_object is async-signal-safe; the module's program
// headers are found from its ELF header, at the start of its mapping.
void find_build_id_of(dl_find_object const& found, backtrace_detail::module& m) noexcept {
  auto const start = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
  std::uintptr_t const size = reinterpret_cast<std::uintptr_t>(found.dlfo_map_end) - start;
  ElfW(Ehdr) header;
  if (size < sizeof header) {
    return;
  }
  std::memcpy(&header, found.dlfo_map_start, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr)) ||
      header.e_phoff > size || std::uintptr_t{header.e_phnum} * sizeof(ElfW(Phdr)) > size - header.e_phoff) {
    return;
  }
  dl_phdr_info info{};
  info.dlpi_addr = found.dlfo_link_map->l_addr;
  info.dlpi_phdr = reinterpret_cast<ElfW(Phdr) const*>(start + header.e_phoff); // NOLINT(performance-no-int-to-ptr)
  info.dlpi_phnum = header.e_phnum;
  backtrace_detail::find_build_id(&info, m);
}

void print_pc_as_a_backtrace(std::uintptr_t pc) noexcept {
  report_print("  backtrace:\n");
  line frame;
  frame.append("    #0 ");
  dl_find_object found{};
  if (::_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0) { // NOLINT(performance-no-int-to-ptr)
    frame.append("[unknown]+0x");
    frame.append_number(pc, 16);
    frame.append("\n");
    report_print(frame.text);
    return;
  }
  link_map const* loaded = found.dlfo_link_map;
  backtrace_detail::module m{loaded->l_name != nullptr && loaded->l_name[0] != '\0' ? loaded->l_name : nullptr,
                             static_cast<std::uintptr_t>(loaded->l_addr), nullptr, 0, true};
  find_build_id_of(found, m);
  backtrace_detail::append_module_path(frame, m, program_path);
  frame.append("+0x");
  frame.append_number(pc - m.bias, 16);
  frame.append("\n");
  report_print(frame.text);
  backtrace_detail::print_module_line(report_print, m, program_path);
}

// The callback prints through this: the report knows whether it printed a
// backtrace (a block of its own), after which nothing is added. Written by
// the reporting thread only.
bool callback_printed_a_backtrace = false;

void print_for_the_callback(char const* text) noexcept {
  if (std::strcmp(text, "  backtrace:\n") == 0) {
    callback_printed_a_backtrace = true;
  }
  report_print(text);
}

// Writes the report; returns whether the fault is a stack overflow.
bool print_report(int signal, siginfo_t const& info, void const* context, std::uint32_t thread) noexcept {
  read_program_path();
  print_signal_line(signal, info);
  print_process_line();
  print_thread_line(thread);
  print_registers_line(context);
  bool const overflow = print_fault_context(signal, info, context);
  this_report.stack_overflow = overflow;
  if (signal == SIGABRT) {
    print_abort_message();
  }
  if (report_callback callback = program_callback.load(std::memory_order_acquire)) {
    callback(print_for_the_callback);
  }
  if (!callback_printed_a_backtrace) {
    print_pc_as_a_backtrace(interrupted_pc(context));
  }
  return overflow;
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
  switch (row_of(signal).returning) {
  case on_return::faults_again_if_found_by_the_processor:
#ifdef BUS_MCEERR_AO
    if (signal == SIGBUS && info.si_code == BUS_MCEERR_AO) {
      return false;
    }
#endif
    return faults_found_by_the_processor_stay_on_the_instruction;
  case on_return::traps_again_if_the_trap_stays:
    return traps_stay_on_the_instruction;
  case on_return::goes_on:
    return false;
  }
  return false;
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

// --- The handler installed before ours.

bool is_a_handler(struct sigaction const& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) != 0 ? action.sa_sigaction != nullptr
                                             : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void run_previous_handler(struct sigaction const& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
}

// What the previous handler is called with on the interrupted stack, where
// makecontext passes no pointers. One report per process: one such call at
// a time.
struct previous_call {
  struct sigaction const* action;
  int signal;
  siginfo_t* info;
  void* context;
};
previous_call pending_call{};

void run_pending_call() {
  run_previous_handler(*pending_call.action, pending_call.signal, pending_call.info, pending_call.context);
}

// Left free below the interrupted frame: x86_64's red zone, and more.
constexpr std::uintptr_t left_below_the_interrupted_frame = 256;
// makecontext takes a stack's base and size and starts at their sum; the
// interrupted stack's own bound is the thread's.
constexpr std::size_t nominal_stack_size = std::size_t{64} * 1024;

bool holds(stack_t const& stack, std::uintptr_t address) noexcept {
  return address - reinterpret_cast<std::uintptr_t>(stack.ss_sp) < stack.ss_size;
}

// Calls the handler that was installed before ours, as the kernel would
// have: with its mask added to the interrupted code's (and the signal,
// unless SA_NODEFER), and, installed without SA_ONSTACK, on the interrupted
// stack below its frame rather than on the alternate stack that this
// handler runs on (unless that stack overflowed or cannot be written).
// Where the interrupted code ran on this alternate stack itself (a handler
// of the program's faulted), the kernel's signal frame and this handler's
// frames lie below its frame there: the previous handler runs here, below
// them, as the kernel would have run it.
void call_previous_handler(int signal, siginfo_t* info, void* context, bool may_use_the_interrupted_stack) {
  struct sigaction const& previous = row_of(signal).previous;
  if (!is_a_handler(previous)) {
    return;
  }
  // The kernel's part of the context's mask only (see keep_the_signal).
  sigset_t mask;
  sigemptyset(&mask);
  std::memcpy(&mask, &static_cast<ucontext_t const*>(context)->uc_sigmask, kernel_signal_set_bytes);
  sigorset(&mask, &mask, &previous.sa_mask);
  if ((previous.sa_flags & SA_NODEFER) == 0) {
    sigaddset(&mask, signal);
  }
  stack_t alternate{};
  bool const on_alternate_stack = ::sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_ONSTACK) != 0;
  if (on_alternate_stack && (previous.sa_flags & SA_ONSTACK) == 0 && may_use_the_interrupted_stack &&
      !holds(alternate, interrupted_stack_pointer(context)) &&
      interrupted_stack_writable(context, left_below_the_interrupted_frame)) {
    pending_call = {&previous, signal, info, context};
    std::uintptr_t const top =
        (interrupted_stack_pointer(context) - left_below_the_interrupted_frame) & ~std::uintptr_t{15};
    ucontext_t back{};
    ucontext_t there{};
    ::getcontext(&there);
    there.uc_stack.ss_sp = reinterpret_cast<void*>(top - nominal_stack_size); // NOLINT(performance-no-int-to-ptr)
    there.uc_stack.ss_size = nominal_stack_size;
    there.uc_link = &back;
    there.uc_sigmask = mask;
    ::makecontext(&there, run_pending_call, 0);
    ::swapcontext(&back, &there);
    return;
  }
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &mask, &before);
  run_previous_handler(previous, signal, info, context);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

// Whether this handler runs on an alternate stack with less room left than
// the report needs (the thread's own, of SIGSTKSZ), where the reserve can
// take its place: the interrupted code ran elsewhere.
bool too_small_to_report_on(void const* context) noexcept {
  stack_t alternate{};
  if (reserve_stack == nullptr || ::sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_ONSTACK) == 0) {
    return false;
  }
  char const here = 0;
  auto const room = reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(alternate.ss_sp);
  return room < report_stack_bytes && !holds(alternate, interrupted_stack_pointer(context));
}

// A fault inside this thread's report or its callback: the handler that was
// installed before ours still gets the reported signal, and the process
// ends by that signal, never in a loop.
void end_after_a_fault_in_the_report(int reported) noexcept {
  detail::close_channels();
  call_previous_handler(reported, &this_report.info, &this_report.context, !this_report.stack_overflow);
  raise_again(reported);
}

void report_and_end(int signal, siginfo_t* info, void* context, std::uint32_t self) noexcept {
  ignore_signals_of_failed_writes();
  detail::open_channels();
  bool const stack_overflow = print_report(signal, *info, context, self);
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

// The reserve becomes the thread's alternate stack while the report runs on
// it, so that a fault inside the report is delivered below it there (the
// return from this handler sets the thread's own again, from the context).
void report_on_the_reserve(void* argument) noexcept {
  auto const& report = *static_cast<report_arguments const*>(argument);
  stack_t reserve{};
  reserve.ss_sp = reserve_stack;
  reserve.ss_size = signal_stack_bytes;
  ::sigaltstack(&reserve, nullptr);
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
  if (too_small_to_report_on(context) && !reserve_stack_taken.exchange(true, std::memory_order_acq_rel)) {
    report_arguments arguments{signal, info, context, self};
    qel_run_on_stack(report_on_the_reserve, &arguments, static_cast<char*>(reserve_stack) + signal_stack_bytes);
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

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A stack of signal_stack_bytes with a guard page below it: the mapping
// (page_size() + signal_stack_bytes), or null.
void* map_signal_stack() noexcept {
  std::size_t const page = page_size();
  void* mapping =
      ::mmap(nullptr, page + signal_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, page + signal_stack_bytes);
    return nullptr;
  }
  return mapping;
}

// Gives the calling thread an alternate signal stack unless it has one; the
// mapping, with a guard page below it, or null.
void* give_signal_stack(std::size_t& mapping_size) noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return nullptr;
  }
  void* mapping = map_signal_stack();
  if (mapping == nullptr) {
    return nullptr;
  }
  std::size_t const size = page_size() + signal_stack_bytes;
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page_size();
  stack.ss_size = signal_stack_bytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return nullptr;
  }
  mapping_size = size;
  return mapping;
}

void install_handlers() noexcept {
  clock_ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (void* mapping = map_signal_stack()) {
    reserve_stack = static_cast<char*>(mapping) + page_size();
  }
  // Private to glibc, and looked up by its version there: absent (another C
  // library), the report has no abort message.
  abort_message_pointer = static_cast<abort_message* const*>(::dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE"));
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

namespace fatal_signals_detail {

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
