// End-to-end: the fatal-signal report. Each fault runs in a forked child in
// the sandbox, with the real libraries at their real paths; the case checks
// the report on both outputs, the signal that the parent sees end the child,
// and that the backtrace starts at the function that faulted (found in this
// program's own symbol table) at the pc that the registers line gives.
#include "faults.hpp"

#include "report_case.hpp"
#include "sandbox.hpp"

#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>
#include <qelcppterminatehandler_fatal_signals.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__mips__)
#include <asm/sysmips.h>
#endif

namespace {

namespace qel = qelcppterminatehandler;
using sandbox::regex_literal;

constexpr bool on_mips =
#if defined(__mips__)
    true;
#else
    false;
#endif

// Under user emulation (QEMU) the tests run the emulator's signal delivery;
// without it (on the host, or on the target's own booted kernel) a real
// kernel's.
bool under_user_emulation() { return std::getenv("QEL_EMULATOR") != nullptr; }
bool on_booted_target() { return on_mips && !under_user_emulation(); }

std::string const pointer_digits = std::to_string(sizeof(void*) * 2);
std::string const any_address = "0x[0-9a-f]{" + pointer_digits + "}";
std::string const null_address = "0x0{" + pointer_digits + "}";
std::string const registers_line = on_mips
                                       ? "  registers: pc=" + any_address + " ra=" + any_address + " sp=" + any_address
                                       : "  registers: pc=" + any_address + " sp=" + any_address;
std::string const version_line = "app: version 4.2.0\n";

void print_version_and_backtrace(void (*print)(char const*)) {
  print(version_line.c_str());
  qel::print_backtrace(print);
}

void report_with_backtrace() { qel::report_fatal_signals(print_version_and_backtrace); }

// --- This program's own functions, by the offsets that a backtrace gives.

struct symbol {
  std::string name;
  std::uintptr_t start;
  std::uintptr_t size;
};

std::string own_path() {
  char path[4096];
  ssize_t const length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The functions of an ELF file's symbol table, by their addresses in it.
std::vector<symbol> functions_of(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::string const image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<symbol> functions;
  if (image.size() < sizeof(ElfW(Ehdr))) {
    return functions;
  }
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  auto const section = [&](std::size_t i) {
    ElfW(Shdr) s;
    std::memcpy(&s, image.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) const table = section(i);
    if (table.sh_type != SHT_SYMTAB) {
      continue;
    }
    ElfW(Shdr) const names = section(table.sh_link);
    for (std::size_t at = 0; at + sizeof(ElfW(Sym)) <= table.sh_size; at += sizeof(ElfW(Sym))) {
      ElfW(Sym) entry;
      std::memcpy(&entry, image.data() + table.sh_offset + at, sizeof entry);
      if (ELF64_ST_TYPE(entry.st_info) == STT_FUNC && entry.st_size != 0) {
        functions.push_back({image.data() + names.sh_offset + entry.st_name, entry.st_value, entry.st_size});
      }
    }
  }
  return functions;
}

// The function of a module (this program, or a library) at an offset that a
// backtrace gives.
std::string function_at(std::string const& module, std::uintptr_t offset) {
  static std::map<std::string, std::vector<symbol>> known;
  auto found = known.find(module);
  if (found == known.end()) {
    found = known.emplace(module, functions_of(module)).first;
  }
  for (symbol const& f : found->second) {
    if (offset - f.start < f.size) {
      return f.name;
    }
  }
  return "";
}

std::uintptr_t own_load_bias() {
  std::uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        return 1; // the program comes first
      },
      &bias);
  return bias;
}

std::string own_thread_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// --- The table.

struct fatal_case {
  char const* name;
  std::function<void()> body;
  // The report, a line each, as regular expressions; then the backtrace's
  // block when backtrace is set. Empty: no report at all.
  std::vector<std::string> lines;
  bool backtrace = true;
  int ends_by = 0;                 // the signal that ends the child; 0: the one reported
  char const* first_frame = "";    // regex: the function of frame #0, in this program; "": not checked
  char const* reached_frame = "";  // regex: a function that some frame names; "": not checked
  bool deeper_frames = false;      // the frame list is cut at its bound
  std::string standard_error = ""; // regex
  bool core_dump = false;          // RLIMIT_CORE allows a core file: one is written
  bool asan_handles_it = false;    // under AddressSanitizer, its handler runs after the report
  sandbox::options how = {};       // the outputs; where the console cannot be opened, the report
                                   // goes to standard error (and is not expected there)
  // Two processes report: the console, a file here and not a terminal, is
  // written from its start by each, and ends with the last report.
  bool two_processes_report = false;
};

void PrintTo(fatal_case const& c, std::ostream* out) { *out << c.name; }

// A line of /proc/self/maps without its device and inode.
std::string const mapping = "[0-9a-f]+-[0-9a-f]+ [-r][-w][-x][ps] [0-9a-f]+( [^\n]*)?";
// What follows the pc's mapping line: the fault address's mapping where the
// signal's code gives one (any mapping, unless a case says which), the C
// library's abort message where it left one.
std::string const any_fault_mapping = "(\n  fault address in: [^\n]*)?";
std::string const no_fault_mapping = "\n  fault address in: no mapping";
std::string abort_message(std::string const& message) { return "\n  abort message: " + message; }

std::vector<std::string> signal_report(std::string const& first_line, std::string const& thread = "",
                                       std::string const& context = any_fault_mapping, bool callback = true) {
  std::vector<std::string> lines = {
      "fatal signal " + first_line, "  process: [0-9]+ '" + regex_literal(own_path()) + "' up [0-9]+\\.[0-9]{2} s",
      "  thread: [0-9]+ '" + (thread.empty() ? regex_literal(own_thread_name()) : thread) + "'", registers_line,
      "  pc in: " + mapping + context};
  if (callback) {
    lines.push_back(regex_literal(version_line.substr(0, version_line.size() - 1)));
  }
  return lines;
}

// A signal that this process sent itself (raise, abort), and one from another.
std::string const sent_by_itself = " from pid [0-9]+ uid [0-9]+ \\(self\\)";
std::string const sent_by_another = " from pid [0-9]+ uid [0-9]+";

void run_on_thread(std::size_t stack_size, void* (*body)(void*)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread;
  pthread_create(&thread, &attributes, body, nullptr);
  pthread_join(thread, nullptr);
}

constexpr std::size_t thread_stack_size = 256 * 1024;

std::string misaligned_line() {
  if (on_booted_target()) {
    return "SIGBUS: SI_KERNEL";
  }
  return "SIGBUS: BUS_ADRALN at " + any_address;
}

std::string division_line() {
  if (on_mips && under_user_emulation()) {
    return "SIGTRAP: (SI_KERNEL|TRAP_BRKPT|code -?[0-9]+)( at " + any_address + ")?";
  }
  return "SIGFPE: FPE_INTDIV at " + any_address;
}

int division_signal() { return on_mips && under_user_emulation() ? SIGTRAP : SIGFPE; }

std::string illegal_line() {
  return on_mips ? "SIGILL: (SI_KERNEL|ILL_ILLOPC at " + any_address + ")" : "SIGILL: ILL_ILLOPN at " + any_address;
}

std::string builtin_trap_line() {
  return on_mips ? "SIGTRAP: (SI_KERNEL|TRAP_BRKPT at " + any_address + ")" : "SIGILL: ILL_ILLOPN at " + any_address;
}

std::string breakpoint_line() {
  return on_mips ? "SIGTRAP: (SI_KERNEL|TRAP_BRKPT at " + any_address + ")" : "SIGTRAP: SI_KERNEL";
}

// The faults of two threads at once: one report, of one of them.
void two_threads_fault_at_once() {
  report_with_backtrace();
  static std::atomic<int> ready{0};
  auto const fault = [](char const* name, void (*how)()) {
    return std::thread([name, how] {
      pthread_setname_np(pthread_self(), name);
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      how();
    });
  };
  std::thread a = fault("faulting-a", qel_write_through_null);
  std::thread b = fault("faulting-b", qel_run_illegal_instruction);
  a.join();
  b.join();
}

void killed_from_outside() {
  report_with_backtrace();
  pid_t const self = ::getpid();
  if (::fork() == 0) {
    ::usleep(100 * 1000);
    ::kill(self, SIGSEGV);
    ::_exit(0);
  }
  qel_wait_for_signals();
}

void fault_inside_callback() {
  qel::report_fatal_signals([](void (*print)(char const*)) {
    print("app: before the fault\n");
    qel_write_through_null();
    print("app: after the fault\n");
  });
  qel_run_illegal_instruction();
}

void callback_that_throws() {
  qel::report_fatal_signals([](void (*print)(char const*)) {
    print("app: before the throw\n");
    throw std::runtime_error("from the callback");
  });
  qel_run_illegal_instruction();
}

void terminate_report_then_abort() {
  std::set_terminate(qel::terminate_handler);
  qel::register_callback(print_version_and_backtrace);
  report_with_backtrace();
  qel_throw_disk_full();
}

// Another thread faults while the terminate report is being written: it
// waits for that report, which ends the process by SIGABRT.
std::atomic<bool> terminate_report_started{false};

void fault_while_a_terminate_report_is_written() {
  std::set_terminate(qel::terminate_handler);
  qel::register_callback([](void (*print)(char const*)) {
    print("app: terminating\n");
    terminate_report_started.store(true);
    ::usleep(300 * 1000);
    print("app: still terminating\n");
  });
  report_with_backtrace();
  std::thread faulting([] {
    while (!terminate_report_started.load()) {
    }
    qel_write_through_null();
  });
  qel_throw_disk_full();
}

// The program's own handlers, installed before the report's: each says
// whether it got the signal's own arguments, and whether the report was
// already in the crash log then.
bool crash_log_written() {
  struct stat status {};
  return ::stat("/proc/qel/crash.log", &status) == 0 && status.st_size > 0;
}

void say(char const* text) {
  ssize_t const ignored = ::write(2, text, std::strlen(text));
  static_cast<void>(ignored);
}

void previous_sigaction_handler_runs_after() {
  struct sigaction previous {};
  previous.sa_flags = SA_SIGINFO;
  previous.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
    bool const same =
        signal == SIGSEGV && info->si_code == SEGV_MAPERR && info->si_addr == nullptr && context != nullptr;
    say(same ? "previous sa_sigaction: SIGSEGV, its siginfo and context" : "previous sa_sigaction: other arguments");
    say(crash_log_written() ? ", after the report\n" : ", before the report\n");
  };
  sigemptyset(&previous.sa_mask);
  ::sigaction(SIGSEGV, &previous, nullptr);
  report_with_backtrace();
  qel_write_through_null();
}

void previous_plain_handler_runs_after() {
  struct sigaction previous {};
  previous.sa_handler = [](int signal) {
    say(signal == SIGABRT ? "previous sa_handler: SIGABRT" : "previous sa_handler: another signal");
    say(crash_log_written() ? ", after the report\n" : ", before the report\n");
  };
  sigemptyset(&previous.sa_mask);
  ::sigaction(SIGABRT, &previous, nullptr);
  report_with_backtrace();
  std::abort();
}

void misaligned_read() {
#if defined(__mips__)
  // The kernel fixes misaligned accesses up unless told not to (QEMU's user
  // emulation never does, and does not know the call).
  ::syscall(SYS_sysmips, MIPS_FIXADE, 0, 0);
#endif
  report_with_backtrace();
  qel_read_misaligned();
}

std::string const assertion_text = ".*Assertion `!really' failed\\.";
std::string const assertion_message = assertion_text + "\n";
std::string const library_assertion_text = ".*fault_library\\.cpp:[0-9]+: .*Assertion `!library_really' failed\\.";
std::string const double_free_text = "free\\(\\): double free detected in tcache 2";

std::vector<std::string> with_line(std::vector<std::string> lines, std::string const& line) {
  lines.push_back(line);
  return lines;
}

void qel_free_twice_after_opting_in() {
  report_with_backtrace();
  qel_free_twice();
}

// A handler installed after the report's that chains to it, as a
// well-behaved library's does: frame #0 is still the fault.
struct sigaction handler_before_this_one {};

void handler_installed_after_chains() {
  report_with_backtrace();
  struct sigaction chaining {};
  chaining.sa_flags = SA_SIGINFO | SA_ONSTACK;
  chaining.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
    say("chaining handler\n");
    handler_before_this_one.sa_sigaction(signal, info, context);
    say("chaining handler: back\n");
  };
  sigemptyset(&chaining.sa_mask);
  ::sigaction(SIGSEGV, &chaining, &handler_before_this_one);
  qel_write_through_null();
}

// A vfork child that crashes before it can exec: its report is its own,
// the parent's later fault gets one too.
void vfork_child_crashes_first() {
  report_with_backtrace();
  pid_t const child = ::vfork();
  if (child == 0) {
    qel_write_through_null();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  qel_run_illegal_instruction();
}

std::string backtrace_block_without_its_end();

std::vector<std::string> vfork_child_then_parent() {
  std::vector<std::string> lines = signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping);
  lines.push_back(backtrace_block_without_its_end());
  for (std::string const& line : signal_report(illegal_line())) {
    lines.push_back(line);
  }
  return lines;
}

// A handler installed before opting in, without SA_ONSTACK and with a mask
// of its own, that needs more stack than the alternate stack has: it runs
// as it was installed, on the thread's own stack.
std::string const previous_handler_said = "previous handler: its mask, its stack, 160 KiB of it\n";

void previous_handler_needs_more_stack() {
  struct sigaction previous {};
  previous.sa_flags = SA_SIGINFO;
  previous.sa_sigaction = [](int, siginfo_t*, void*) {
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    stack_t alternate{};
    ::sigaltstack(nullptr, &alternate);
    char volatile deep[160 * 1024];
    for (std::size_t i = 0; i < sizeof deep; i += 512) {
      deep[i] = 1;
    }
    bool const its_mask = sigismember(&blocked, SIGUSR1) == 1 && sigismember(&blocked, SIGSEGV) == 1;
    bool const its_stack = (alternate.ss_flags & SS_ONSTACK) == 0;
    say(its_mask ? "previous handler: its mask" : "previous handler: another mask");
    say(its_stack ? ", its stack" : ", the alternate stack");
    say(deep[512] == 1 ? ", 160 KiB of it\n" : "\n");
  };
  sigemptyset(&previous.sa_mask);
  sigaddset(&previous.sa_mask, SIGUSR1);
  ::sigaction(SIGSEGV, &previous, nullptr);
  report_with_backtrace();
  qel_write_through_null();
}

// The interrupted code's pc, from a signal context.
std::uintptr_t context_pc(void const* context) {
  auto const* machine = &static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#else
  return static_cast<std::uintptr_t>(machine->pc);
#endif
}

// A handler installed before opting in, without SA_ONSTACK, that checks
// that its siginfo and context stay as they came while it uses 8 KiB of
// stack (no one writes over them), and that they are the fault's.
void (*expected_fault)() = nullptr;

void previous_handler_checking_its_arguments(int signal, siginfo_t* info, void* context) {
  siginfo_t const info_as_it_came = *info;
  std::uintptr_t const pc_as_it_came = context_pc(context);
  char volatile used[8 * 1024];
  for (std::size_t i = 0; i < sizeof used; i += 64) {
    used[i] = 1;
  }
  bool const kept = std::memcmp(&info_as_it_came, info, sizeof info_as_it_came) == 0 &&
                    context_pc(context) == pc_as_it_came && used[64] == 1;
  constexpr std::uintptr_t fault_function_bytes = 64;
  bool const the_faults = info->si_signo == signal &&
                          pc_as_it_came - reinterpret_cast<std::uintptr_t>(expected_fault) < fault_function_bytes;
  say(the_faults ? "previous handler: the fault's arguments" : "previous handler: other arguments");
  say(kept ? ", kept\n" : ", written over\n");
}

std::string const previous_handler_kept = "previous handler: the fault's arguments, kept\n";

void install_previous_handler_checking_its_arguments(int signal, void (*fault)()) {
  expected_fault = fault;
  struct sigaction previous {};
  previous.sa_flags = SA_SIGINFO;
  previous.sa_sigaction = previous_handler_checking_its_arguments;
  sigemptyset(&previous.sa_mask);
  ::sigaction(signal, &previous, nullptr);
}

// A handler of the program's, running on the alternate stack, faults: the
// previous handler runs below the live frames there.
void fault_in_a_handler_on_the_alternate_stack() {
  install_previous_handler_checking_its_arguments(SIGSEGV, qel_write_through_null);
  report_with_backtrace();
  struct sigaction on_alternate_stack {};
  on_alternate_stack.sa_flags = SA_ONSTACK;
  on_alternate_stack.sa_handler = [](int) { qel_write_through_null(); };
  sigemptyset(&on_alternate_stack.sa_mask);
  ::sigaction(SIGUSR1, &on_alternate_stack, nullptr);
  ::raise(SIGUSR1);
}

// The thread's own alternate stack is too small for the report: nothing
// below it may be written (a page that cannot be written lies there).
constexpr std::size_t small_alternate_stack_bytes = 8 * 1024;

void fault_on_a_small_alternate_stack() {
  auto const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* const mapping =
      ::mmap(nullptr, page + small_alternate_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ::mprotect(mapping, page, PROT_NONE);
  stack_t small{};
  small.ss_sp = static_cast<char*>(mapping) + page;
  small.ss_size = small_alternate_stack_bytes;
  ::sigaltstack(&small, nullptr);
  install_previous_handler_checking_its_arguments(SIGSEGV, qel_write_through_null);
  report_with_backtrace();
  qel_write_through_null();
}

// The callback faults: the previous handler still runs, with the report's
// signal and arguments.
void fault_inside_callback_with_a_previous_handler() {
  install_previous_handler_checking_its_arguments(SIGILL, qel_run_illegal_instruction);
  fault_inside_callback();
}

// The callback runs the alternate stack into its guard page: the signal
// frame of that fault lies over the first one.
void callback_overflows_with_a_previous_handler() {
  install_previous_handler_checking_its_arguments(SIGILL, qel_run_illegal_instruction);
  qel::report_fatal_signals([](void (*print)(char const*)) {
    print("app: before the fault\n");
    qel_recurse_forever(0);
  });
  qel_run_illegal_instruction();
}

std::string const stack_overflow_line = "SIGSEGV: SEGV_(MAPERR|ACCERR) at " + any_address;
std::string const stack_overflow_named = "\\n  fault address in: [^\\n]* \\(stack overflow\\)";

std::vector<fatal_case> fatal_cases() {
  std::vector<fatal_case> cases = {
      {"NullWrite",
       [] {
         report_with_backtrace();
         qel_write_through_null();
       },
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false, "", true, true},
      {"IllegalInstruction",
       [] {
         report_with_backtrace();
         qel_run_illegal_instruction();
       },
       signal_report(illegal_line()), true, SIGILL, "qel_run_illegal_instruction"},
      {"DivisionByZero",
       [] {
         report_with_backtrace();
         qel_divide_by_zero();
       },
       signal_report(division_line()), true, division_signal(), "qel_divide_by_zero", "", false, "", false,
       division_signal() == SIGFPE},
      {"BuiltinTrap",
       [] {
         report_with_backtrace();
         qel_builtin_trap();
       },
       signal_report(builtin_trap_line()), true, on_mips ? SIGTRAP : SIGILL, "qel_builtin_trap(\\.cold)?"},
      // x86_64's int3 leaves the pc after itself: returning would run on.
      {"Breakpoint",
       [] {
         report_with_backtrace();
         qel_breakpoint();
       },
       signal_report(breakpoint_line()), true, SIGTRAP, "qel_breakpoint"},
      // abort() in the C library: on MIPS it has no unwind tables, and the
      // frames above it are found on the stack.
      {"Assert",
       [] {
         report_with_backtrace();
         qel_assert_false();
       },
       signal_report("SIGABRT: SI_TKILL" + sent_by_itself, "", abort_message(assertion_text)), true, SIGABRT, "",
       "qel_assert_false", false, assertion_message, true},
      {"AssertInALibrary",
       [] {
         report_with_backtrace();
         qel_library_assert_false();
       },
       signal_report("SIGABRT: SI_TKILL" + sent_by_itself, "", abort_message(library_assertion_text)), true, SIGABRT,
       "", "qel_library_assert_false", false, ".*" + library_assertion_text + "\n"},
      {"KillSegvFromOutside", killed_from_outside, signal_report("SIGSEGV: SI_USER" + sent_by_another), true, SIGSEGV,
       "", on_mips ? "" : "qel_wait_for_signals", false, "", false, true},
      {"NullCallback",
       [] {
         qel::report_fatal_signals(nullptr);
         qel_write_through_null();
       },
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping, false), true, SIGSEGV,
       "qel_write_through_null", "", false, "", false, true},
      {"HandlerInstalledAfterChains", handler_installed_after_chains,
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false, "chaining handler\nchaining handler: back\n", false, true},
      {"PreviousHandlerNeedsMoreStack", previous_handler_needs_more_stack,
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false, previous_handler_said},
      {"StackOverflowOnTheMainThread",
       [] {
         report_with_backtrace();
         qel_recurse_forever(0);
       },
       signal_report(stack_overflow_line, "", stack_overflow_named), true, SIGSEGV, "qel_recurse_forever", "", true, "",
       false, true},
      {"StackOverflowOnAThreadWithAFatalSignalStack",
       [] {
         report_with_backtrace();
         run_on_thread(thread_stack_size, [](void*) -> void* {
           qel::fatal_signal_stack stack;
           pthread_setname_np(pthread_self(), "deep-worker");
           qel_recurse_forever(0);
           return nullptr;
         });
       },
       signal_report(stack_overflow_line, "deep-worker", stack_overflow_named), true, SIGSEGV, "qel_recurse_forever",
       "", true, "", false, true},
      {"FaultInsideTheCallback", fault_inside_callback,
       with_line(signal_report(illegal_line(), "", any_fault_mapping, false), "app: before the fault"), false, SIGILL},
      {"FaultInsideTheCallbackThenThePreviousHandler", fault_inside_callback_with_a_previous_handler,
       with_line(signal_report(illegal_line(), "", any_fault_mapping, false), "app: before the fault"), false, SIGILL,
       "", "", false, previous_handler_kept},
      {"PreviousHandlerAfterAFaultOnTheAlternateStack", fault_in_a_handler_on_the_alternate_stack,
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false, previous_handler_kept},
      {"SmallAlternateStack", fault_on_a_small_alternate_stack,
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false, previous_handler_kept},
      {"CallbackThatThrows", callback_that_throws,
       with_line(signal_report(illegal_line(), "", any_fault_mapping, false), "app: before the throw"), false, SIGILL},
      {"TwoThreadsFaultAtOnce", two_threads_fault_at_once,
       signal_report("(SIGSEGV: SEGV_MAPERR at " + null_address + "|" + illegal_line() + ")", "faulting-[ab]"), true, 0,
       "qel_write_through_null|qel_run_illegal_instruction"},
      // The terminate report is the one report: its abort() is not reported.
      {"TerminateReportsAbort",
       terminate_report_then_abort,
       {"terminate called after throwing an instance of 'std::runtime_error'", "  what\\(\\): disk full",
        regex_literal(version_line.substr(0, version_line.size() - 1))},
       true,
       SIGABRT,
       "qel_throw_disk_full(\\.cold)?"},
      {"FaultWhileATerminateReportIsWritten",
       fault_while_a_terminate_report_is_written,
       {"terminate called after throwing an instance of 'std::runtime_error'", "  what\\(\\): disk full",
        "app: terminating", "app: still terminating"},
       false,
       SIGABRT},
      {"PreviousSigactionHandlerRunsAfter", previous_sigaction_handler_runs_after,
       signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
       "qel_write_through_null", "", false,
       "previous sa_sigaction: SIGSEGV, its siginfo and context, after the report\n"},
      {"PreviousPlainHandlerRunsAfter", previous_plain_handler_runs_after,
       signal_report("SIGABRT: SI_TKILL" + sent_by_itself), true, SIGABRT, "", "", false,
       "previous sa_handler: SIGABRT, after the report\n"},
  };
  // Standard error a pipe without reader stands in for the console: the
  // write's SIGPIPE must neither end the process before the crash log has
  // the report nor, left pending, by itself afterwards.
  sandbox::options broken_pipe_for_console;
  broken_pipe_for_console.console_openable = false;
  broken_pipe_for_console.standard_error = sandbox::standard_error::broken_pipe;
  cases.push_back({"ConsoleABrokenPipe",
                   [] {
                     report_with_backtrace();
                     qel_write_through_null();
                   },
                   signal_report("SIGSEGV: SEGV_MAPERR at " + null_address, "", no_fault_mapping), true, SIGSEGV,
                   "qel_write_through_null", "", false, "", false, true, broken_pipe_for_console});
  // x86_64 traps a misaligned access only while the program sets the AC
  // flag, which the C library's own code does not survive: no such case
  // there.
  if (on_mips) {
    cases.push_back({"MisalignedRead", misaligned_read, signal_report(misaligned_line()), true, SIGBUS,
                     "qel_read_misaligned", "", false, "", false, true});
  }
  // Where AddressSanitizer runs, every thread already has its alternate
  // signal stack, and it finds a double free itself.
  // AddressSanitizer's handler ends a vfork child's fault by exiting, in
  // the memory it shares with the parent.
  if (!QEL_SANITIZED) {
    // AddressSanitizer takes a callback's overflow of the report's stack
    // for a fault inside its own handler ("nested bug in the same thread").
    cases.push_back({"CallbackOverflowsThenThePreviousHandler", callback_overflows_with_a_previous_handler,
                     with_line(signal_report(illegal_line(), "", any_fault_mapping, false), "app: before the fault"),
                     false, SIGILL, "", "", false, previous_handler_kept});
    // QEMU's user emulation runs vfork as fork, and says how the child ended.
    cases.push_back({"VforkChildCrashesFirst",
                     vfork_child_crashes_first,
                     vfork_child_then_parent(),
                     true,
                     SIGILL,
                     "",
                     "",
                     false,
                     "(qemu: uncaught target signal 11 \\(Segmentation fault\\) - core dumped\n)?",
                     false,
                     false,
                     {},
                     true});
    cases.push_back({"DoubleFree", qel_free_twice_after_opting_in,
                     signal_report("SIGABRT: SI_TKILL" + sent_by_itself, "", abort_message(double_free_text)), true,
                     SIGABRT, "", "qel_free_twice", false, double_free_text + "\n"});
    cases.push_back({"StackOverflowOnAThreadWithoutOne",
                     [] {
                       report_with_backtrace();
                       run_on_thread(thread_stack_size, [](void*) -> void* {
                         qel_recurse_forever(0);
                         return nullptr;
                       });
                     },
                     {},
                     false,
                     SIGSEGV});
  }
  return cases;
}

std::string const backtrace_block =
    "  backtrace:\n(    #[0-9]+ [^\n]+\\+0x[0-9a-f]+\n)+(    \\.\\.\\. deeper frames not shown\n)?"
    "(  module: [^\n]+ build-id=([0-9a-f]+|none)\n)+";

std::string const module_line = "  module: [^\n]+ build-id=([0-9a-f]+|none)";

// The block as a line of the table, followed by another.
std::string backtrace_block_without_its_end() {
  std::string const last_modules = "(" + module_line + "\n)+";
  return backtrace_block.substr(0, backtrace_block.size() - last_modules.size()) + "(" + module_line + "\n)*" +
         module_line;
}

struct frame {
  std::string module;
  std::uintptr_t offset;
};

std::vector<frame> frames_of(std::string const& report) {
  static std::regex const frame_line("^    #[0-9]+ (.*)\\+0x([0-9a-f]+)$");
  std::vector<frame> frames;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, frame_line)) {
      frames.push_back({match[1], static_cast<std::uintptr_t>(std::stoull(match[2], nullptr, 16))});
    }
  }
  return frames;
}

std::uintptr_t reported_pc(std::string const& report) {
  static std::regex const pc("  registers: pc=0x([0-9a-f]+)");
  std::smatch match;
  return std::regex_search(report, match, pc) ? static_cast<std::uintptr_t>(std::stoull(match[1], nullptr, 16)) : 0;
}

int reported_signal(std::string const& report) {
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) {
    if (report.rfind(std::string("fatal signal SIG") + sigabbrev_np(signal) + ":", 0) == 0) {
      return signal;
    }
  }
  return 0;
}

// A directory of the test's own, where a child that may dump core runs.
struct core_directory {
  std::string path;
  core_directory() {
    char pattern[] = "/tmp/qel-core-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~core_directory() {
    for (std::string const& name : files()) {
      ::unlink((path + "/" + name).c_str());
    }
    ::rmdir(path.c_str());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* entries = ::opendir(path.c_str())) {
      // readdir64: a 32-bit program's readdir fails on 64-bit inode numbers.
      while (dirent64* entry = ::readdir64(entries)) {
        if (entry->d_name[0] != '.') {
          names.emplace_back(entry->d_name);
        }
      }
      ::closedir(entries);
    }
    return names;
  }
};

class FatalSignal : public ::testing::TestWithParam<fatal_case> {};

TEST_P(FatalSignal, ReportsOnBothOutputsAndEndsByTheSignal) {
  fatal_case const& c = GetParam();
  core_directory cores;
  sandbox::outcome const result = sandbox::run(c.how, [&] {
    if (c.core_dump) {
      // Up to the hard limit, or past it where the process may (the booted
      // target's /init allows none).
      rlimit core_files{RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_CORE, &core_files) != 0) {
        ::getrlimit(RLIMIT_CORE, &core_files);
        core_files.rlim_cur = core_files.rlim_max;
      }
      if (::chdir(cores.path.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &core_files) != 0 || core_files.rlim_cur == 0) {
        ::_exit(3);
      }
    }
    c.body();
  });
  SANDBOX_SKIP_IF_UNAVAILABLE(result);

  std::string expected;
  for (std::string const& line : c.lines) {
    expected += line + "\n";
  }
  if (c.backtrace) {
    expected += backtrace_block;
  }
  std::string const& report = result.crash_log;
  EXPECT_TRUE(std::regex_match(report, std::regex(expected)))
      << "the crash log got [" << report << "], expected /" << expected << "/";
  std::string const last_report = report.substr(c.two_processes_report ? report.rfind("fatal signal ") : 0);
  std::string const console = c.two_processes_report ? result.console.substr(0, last_report.size()) : result.console;
  EXPECT_TRUE(same_bytes("the console", console, c.how.console_openable ? last_report : ""));

  int const reported = reported_signal(report);
  int const ends_by = c.ends_by != 0 ? c.ends_by : reported;
  if (QEL_SANITIZED && (c.asan_handles_it || (c.ends_by == 0 && reported != SIGILL))) {
    // Its handler, called after the report, reports the fault itself and exits.
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 1) << result.describe_end();
    if (c.how.standard_error == sandbox::standard_error::file) {
      EXPECT_TRUE(std::regex_search(result.standard_error, std::regex("ERROR: AddressSanitizer")))
          << result.standard_error;
    }
    return;
  }
  EXPECT_TRUE(WIFSIGNALED(result.wait_status) && WTERMSIG(result.wait_status) == ends_by)
      << result.describe_end() << ", expected " << sigabbrev_np(ends_by);
  // AddressSanitizer says once that it does not follow a handler that runs
  // on the interrupted stack.
  static std::regex const sanitizer_context_warning(
      "==[0-9]+==WARNING: ASan doesn't fully support makecontext/swapcontext functions[^\n]*\n");
  std::string const standard_error = std::regex_replace(result.standard_error, sanitizer_context_warning, "");
  EXPECT_TRUE(std::regex_match(standard_error, std::regex(c.standard_error)))
      << "standard error got [" << result.standard_error << "], expected /" << c.standard_error << "/";
  if (c.core_dump) {
    EXPECT_TRUE(WCOREDUMP(result.wait_status)) << "no core dumped: " << result.describe_end();
    if (under_user_emulation()) {
      // QEMU writes the program's own core, as qemu_<program>_<time>_<pid>.core,
      // before it ends by the signal (and dumps its own).
      std::vector<std::string> const files = cores.files();
      bool const program_core =
          std::any_of(files.begin(), files.end(), [](std::string const& name) { return name.rfind("qemu_", 0) == 0; });
      EXPECT_TRUE(program_core) << "no core file of QEMU's in " << ::testing::PrintToString(files);
    }
  }

  std::vector<frame> const frames = frames_of(report);
  if (*c.first_frame != '\0') {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].module, own_path());
    std::string const function = function_at(frames[0].module, frames[0].offset);
    EXPECT_TRUE(std::regex_match(function, std::regex(c.first_frame)))
        << "frame #0 is in '" << function << "', expected /" << c.first_frame << "/";
    if (reported != 0) {
      // Frame #0 is the instruction that the signal interrupted.
      EXPECT_EQ(reported_pc(report) - own_load_bias(), frames[0].offset);
    }
  }
  if (*c.reached_frame != '\0') {
    bool reached = false;
    for (frame const& f : frames) {
      reached = reached || std::regex_match(function_at(f.module, f.offset), std::regex(c.reached_frame));
    }
    EXPECT_TRUE(reached) << "no frame in " << c.reached_frame;
  }
  EXPECT_EQ(report.find("    ... deeper frames not shown\n") != std::string::npos, c.deeper_frames);
}

INSTANTIATE_TEST_SUITE_P(Faults, FatalSignal, ::testing::ValuesIn(fatal_cases()),
                         [](::testing::TestParamInfo<fatal_case> const& info) { return info.param.name; });

int race_runs() {
  char const* runs = std::getenv("QEL_RACE_RUNS");
  return runs != nullptr ? std::atoi(runs) : 300;
}

// Threads that opt in at once each return with every handler installed.
TEST(OptInFromManyThreads, ReturnsOnlyOnceTheHandlersAreInstalled) {
  int const runs = race_runs();
  int runs_with_an_early_return = 0;
  for (int run = 0; run < runs; ++run) {
    sandbox::outcome const result = sandbox::run({}, [] {
      constexpr int threads = 8;
      static std::atomic<int> ready{0};
      static std::atomic<int> early_returns{0};
      std::vector<std::thread> opting_in;
      for (int i = 0; i < threads; ++i) {
        opting_in.emplace_back([] {
          ready.fetch_add(1);
          while (ready.load() < threads) {
          }
          qel::report_fatal_signals(nullptr);
          for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) {
            struct sigaction now {};
            ::sigaction(signal, nullptr, &now);
            if ((now.sa_flags & SA_SIGINFO) == 0) {
              early_returns.fetch_add(1);
            }
          }
        });
      }
      for (std::thread& thread : opting_in) {
        thread.join();
      }
      ::_exit(early_returns.load() == 0 ? 0 : 1);
    });
    SANDBOX_SKIP_IF_UNAVAILABLE(result);
    if (!WIFEXITED(result.wait_status) || WEXITSTATUS(result.wait_status) != 0) {
      ++runs_with_an_early_return;
    }
  }
  EXPECT_EQ(runs_with_an_early_return, 0) << "of " << runs << " runs";
}

} // namespace
