// The fatal-signal report's lines, and the process facts they show: read
// from the signal's context and siginfo, from /proc/self (the executable,
// the process's age, the mappings) and from the C library (the abort
// message, the pc's module and its build ID). Runs on the crash path:
// async-signal-safe system calls only, into buffers on the stack or of this
// file, written by the reporting thread only.
#include "fatal_signal_report.hpp"

#include "fatal_signal_chain.hpp"
#include "fatal_signal_context.hpp"
#include "fatal_signal_mappings.hpp"
#include "fatal_signal_table.hpp"
#include "report_channels.hpp"

#include <qelcppterminatehandler_backtrace.hpp>

#include <cstddef>
#include <cstring>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)
namespace {

using backtrace_detail::line;
using detail::report_print;

// Found when opting in: the clock ticks of /proc/self/stat, and the C
// library's abort message (glibc's private __abort_msg: the assertion's or
// heap check's text that abort() is about to end the process for).
long clock_ticks_per_second = 0;
struct abort_message {
  unsigned int size; // of the whole allocation, this word included
  char text[1];      // NUL-terminated
};
abort_message* const* abort_message_pointer = nullptr;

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

} // namespace

void find_process_facts() noexcept {
  clock_ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Private to glibc, and looked up by its version there: absent (another C
  // library), the report has no abort message.
  abort_message_pointer = static_cast<abort_message* const*>(::dlvsym(RTLD_DEFAULT, "__abort_msg", "GLIBC_PRIVATE"));
}

bool print_report(int signal, siginfo_t const& info, void const* context, std::uint32_t thread,
                  report_callback callback) noexcept {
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
  if (callback != nullptr) {
    callback(print_for_the_callback);
  }
  if (!callback_printed_a_backtrace) {
    print_pc_as_a_backtrace(interrupted_pc(context));
  }
  return overflow;
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail
