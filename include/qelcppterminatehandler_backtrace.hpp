// Where it threw: a backtrace of the terminating thread for the crash report.
//
// When an exception goes uncaught, the runtime calls the terminate handler
// before it unwinds anything, so the stack of the code that threw is still
// there. print_backtrace has the shape of a report callback: register it,
//
//   qelcppterminatehandler::register_callback(qelcppterminatehandler::print_backtrace);
//
// or call it from a callback of your own with the print function it got. It
// prints, one print call per line:
//
//     backtrace:
//       #0 /usr/bin/app+0x12fc
//       #1 /usr/lib/libparser.so.2+0x8a40
//     module: /usr/bin/app build-id=4f3c09...
//     module: /usr/lib/libparser.so.2 build-id=91ab7e...
//
// Frame #0 is where the program threw, or where it called the runtime
// function that threw (the caller of std::vector::at, say): the frames of
// this function, the handler and the C++ runtime's terminate and throw path
// are left out. For std::terminate() called directly, or an exception that
// left a noexcept function, it is the nearest frame that the runtime left.
// Called from the callback of a fatal-signal report
// (<qelcppterminatehandler_fatal_signals.hpp>), frame #0 is the function
// that the signal interrupted, at its faulting instruction: the handler's
// frames, a handler's that called it, and the kernel's signal return
// trampoline are left out. On MIPS (o32), where the unwinder stops in a
// function without frame information (the C library's abort,
// __assert_fail, its heap checks), that function's caller is found from
// its prologue (see "MIPS o32" below) and the unwinder goes on from there:
// every frame printed is a caller, down to the program's entry code. Where
// a caller cannot be proven, the frames end with the line
//
//     ... caller not found
// Each frame is its module's path and the address of the call (or of the
// instruction, in the innermost frame) relative to the module's load bias:
// the address that addr2line takes for that module's file, wherever it was
// loaded. Each module that appears follows once, with its GNU build ID read
// from its note in memory ("none" where it has none), so that the debug
// file of a stripped binary can be found. qelcppterminatehandler-symbolize
// turns a crash log with these lines into function names and source lines.
//
// It runs in a dying process: it allocates nothing, uses no stdio and takes
// no lock of its own (the loader's list of modules is read under the
// loader's lock, as the unwinder itself does), and its stack use is bounded
// by fixed buffers. At most backtrace_max_frames frames are printed; a
// deeper stack ends with a line that says so ("    ... deeper frames not
// shown"). If the unwinder stops early, the frames found so far are printed.
//
// With the C++ runtime linked statically into the program, the runtime's
// frames lie in the program's own module and are printed too.
#ifndef QELCPPTERMINATEHANDLER_BACKTRACE_HPP
#define QELCPPTERMINATEHANDLER_BACKTRACE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

// The MIPS o32 walk past functions without frame information.
#if defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
#define QELCPPTERMINATEHANDLER_MIPS_O32 1
#else
#define QELCPPTERMINATEHANDLER_MIPS_O32 0
#endif

namespace qelcppterminatehandler {

// Frames printed at most.
constexpr std::size_t backtrace_max_frames = 64;

namespace backtrace_detail {

constexpr std::size_t path_capacity = 1024;
constexpr std::size_t line_capacity = path_capacity + 128;
constexpr int no_module = -1;

struct frame {
  std::uintptr_t address;
  std::uintptr_t function_start;
  int module;
  bool interrupted; // a signal interrupted it: address is the instruction's own
};

struct module {
  char const* path; // null: the program itself
  std::uintptr_t bias;
  unsigned char const* build_id;
  std::size_t build_id_size;
  bool printed;
};

#if QELCPPTERMINATEHANDLER_MIPS_O32
// A frame's registers as far as the walk knows them: those that a caller's
// frame is found from, and those that the callers' frame information may
// name (the callee-saved s0-s7, and s8, the frame pointer). The layout is
// the one the unwinder's resumption frame reads (see
// qelcppterminatehandler_resume_unwinding).
constexpr int first_saved_register = 16; // s0; s8 is 30
constexpr int frame_pointer_register = 30;
constexpr int stack_pointer_register = 29;
constexpr int return_address_register = 31;
constexpr std::size_t saved_register_count = 9;

struct registers {
  std::uintptr_t sp;
  std::uintptr_t pc; // the instruction where interrupted, else the return address
  std::uintptr_t saved[saved_register_count];
  std::uintptr_t ra; // where interrupted: the caller of a function that saved none
  bool interrupted;
};

constexpr int saved_register_number(std::size_t index) noexcept {
  return index + 1 == saved_register_count ? frame_pointer_register : first_saved_register + static_cast<int>(index);
}

// libgcc's lookup of a pc's frame description, as its unwinder makes it for
// each frame: null where the function has none.
struct frame_description_bases {
  void* text;
  void* data;
  void* function;
};
extern "C" void const* _Unwind_Find_FDE(void* pc, frame_description_bases* bases);

inline bool has_frame_information(std::uintptr_t address) noexcept {
  frame_description_bases bases{};
  return _Unwind_Find_FDE(reinterpret_cast<void*>(address), &bases) != nullptr; // NOLINT(performance-no-int-to-ptr)
}
#endif

struct trace {
  // One more than is printed, to tell that the stack goes deeper.
  frame frames[backtrace_max_frames + 1];
  std::size_t frame_count;
  module modules[backtrace_max_frames + 1];
  std::size_t module_count;
  // The last frame recorded is the kernel's signal return trampoline, where
  // the unwinder does not mark the frame after it as interrupted.
  bool after_signal_return;
#if QELCPPTERMINATEHANDLER_MIPS_O32
  // The last frame recorded, where the unwinder found no frame information:
  // where the walk by the functions' prologues goes on.
  registers stopped;
  bool stopped_without_frame_information;
  // The walk ended at a frame whose caller it could not prove.
  bool caller_not_found;
  // While the unwinder is resumed from the walk's own frame: its start. The
  // frames up to it are the walk's.
  std::uintptr_t resuming_from;
#endif
};

// A text built in place, cut at the capacity.
struct line {
  char text[line_capacity] = {};
  std::size_t length = 0;

  void append(char const* piece) noexcept {
    while (*piece != '\0' && length < line_capacity - 1) {
      text[length++] = *piece++;
    }
    text[length] = '\0';
  }
  void append_prefix(char const* piece, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count && piece[i] != '\0' && length < line_capacity - 1; ++i) {
      text[length++] = piece[i];
    }
    text[length] = '\0';
  }
  void append_number(std::uintmax_t value, unsigned base) noexcept {
    char digits[sizeof value * 8 + 1];
    std::size_t count = sizeof digits - 1;
    digits[count] = '\0';
    do {
      digits[--count] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    append(digits + count);
  }
  void append_bytes_in_hex(unsigned char const* bytes, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
      char const pair[3] = {"0123456789abcdef"[bytes[i] >> 4], "0123456789abcdef"[bytes[i] & 15], '\0'};
      append(pair);
    }
  }
};

// Whether the code at ip is the kernel's signal return trampoline, where a
// signal handler returns to: on MIPS o32 "li v0, __NR_rt_sigreturn" (or
// __NR_sigreturn), then "syscall". libgcc's unwinder continues from it into
// the interrupted frame without marking that frame for _Unwind_GetIPInfo,
// as it does on x86_64. ip is a return address, so its word is mapped; the
// second word is read only when it lies in the same page.
inline bool is_signal_return(std::uintptr_t ip) noexcept {
#if QELCPPTERMINATEHANDLER_MIPS_O32
  constexpr std::uint32_t load_rt_sigreturn = 0x24021061; // li v0, 4193
  constexpr std::uint32_t load_sigreturn = 0x24021017;    // li v0, 4119
  constexpr std::uint32_t syscall_instruction = 0x0000000c;
  constexpr std::uintptr_t smallest_page = 4096;
  if (ip % 4 != 0 || ip % smallest_page > smallest_page - 8) {
    return false;
  }
  std::uint32_t code[2];
  std::memcpy(code, reinterpret_cast<void const*>(ip), sizeof code); // NOLINT(performance-no-int-to-ptr)
  return (code[0] == load_rt_sigreturn || code[0] == load_sigreturn) && code[1] == syscall_instruction;
#else
  static_cast<void>(ip);
  return false;
#endif
}

#if QELCPPTERMINATEHANDLER_MIPS_O32
// Where the unwinder found no frame information for a frame (and it is not
// the kernel's signal return trampoline, which the unwinder knows), it
// stops there: the registers that the walk goes on from. The callee-saved
// registers are those that the frames below saved, or the signal context's.
inline void note_where_it_stops(_Unwind_Context* context, trace& t, std::uintptr_t ip, std::uintptr_t address,
                                bool interrupted) noexcept {
  if (is_signal_return(ip) || has_frame_information(address)) {
    return;
  }
  registers& r = t.stopped;
  r.interrupted = interrupted;
  r.pc = interrupted ? address : ip;
  // A frame that a signal interrupted has every register from the signal
  // context; another's stack pointer is where the frame below it started.
  r.sp = static_cast<std::uintptr_t>(interrupted ? _Unwind_GetGR(context, stack_pointer_register)
                                                 : _Unwind_GetCFA(context));
  r.ra = interrupted ? static_cast<std::uintptr_t>(_Unwind_GetGR(context, return_address_register)) : 0;
  for (std::size_t i = 0; i < saved_register_count; ++i) {
    r.saved[i] = static_cast<std::uintptr_t>(_Unwind_GetGR(context, saved_register_number(i)));
  }
  t.stopped_without_frame_information = true;
}
#endif

inline _Unwind_Reason_Code record_frame(_Unwind_Context* context, void* state) {
  auto* t = static_cast<trace*>(state);
#if QELCPPTERMINATEHANDLER_MIPS_O32
  if (t->resuming_from != 0) {
    if (static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context)) == t->resuming_from) {
      t->resuming_from = 0;
    }
    return _URC_NO_REASON;
  }
#endif
  if (t->frame_count == backtrace_max_frames + 1) {
    return _URC_END_OF_STACK;
  }
  int before_instruction = 0;
  std::uintptr_t const ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) {
    return _URC_END_OF_STACK;
  }
  // A return address lies after its call: the call is what names the line.
  std::uintptr_t address = before_instruction != 0 ? ip : ip - 1;
  bool const interrupted = before_instruction != 0 || t->after_signal_return;
  if (before_instruction == 0 && t->after_signal_return) {
    // The unwinder's address for the interrupted frame lies a little past
    // the instruction (so that "minus one" stays inside it); instructions
    // are 4 bytes, aligned.
    address &= ~std::uintptr_t{3};
  }
  t->after_signal_return = is_signal_return(ip);
#if QELCPPTERMINATEHANDLER_MIPS_O32
  note_where_it_stops(context, *t, ip, address, interrupted);
#endif
  t->frames[t->frame_count++] = {address, static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context)), no_module,
                                 interrupted};
  return _URC_NO_REASON;
}

// --- The process's mappings, from /proc/self/maps, read into fixed buffers.

struct mapping {
  std::uintptr_t start;
  std::uintptr_t end;
  char const* text;        // the line, cut at the line capacity
  std::size_t head_length; // "start-end perms offset"
  char const* path;        // "" for an anonymous mapping
  bool readable;
  bool writable;
  bool executable;

  bool holds(std::uintptr_t address) const noexcept { return address - start < end - start; }
};

// Lines read at most: a process's mappings are bounded by vm.max_map_count
// (65530 by default).
constexpr std::size_t mapping_lines_at_most = 65536;

inline std::uintptr_t parse_hex(char const*& at) noexcept {
  std::uintptr_t value = 0;
  for (;; ++at) {
    char const c = *at;
    unsigned const digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                           : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                                  : 16U;
    if (digit == 16) {
      return value;
    }
    value = value << 4 | digit;
  }
}

inline char const* skip_field(char const* at) noexcept {
  while (*at != ' ' && *at != '\0') {
    ++at;
  }
  while (*at == ' ') {
    ++at;
  }
  return at;
}

// One line, "start-end perms offset device inode   path".
inline bool parse_mapping(char const* line, mapping& m) noexcept {
  char const* at = line;
  m.start = parse_hex(at);
  if (*at++ != '-') {
    return false;
  }
  m.end = parse_hex(at);
  if (*at++ != ' ' || at[0] == '\0' || at[1] == '\0' || at[2] == '\0') {
    return false;
  }
  m.readable = at[0] == 'r';
  m.writable = at[1] == 'w';
  m.executable = at[2] == 'x';
  at = skip_field(at);       // past the permissions
  char const* head_end = at; // at the offset
  while (*head_end != ' ' && *head_end != '\0') {
    ++head_end;
  }
  at = skip_field(skip_field(skip_field(at))); // past offset, device, inode
  m.text = line;
  m.head_length = static_cast<std::size_t>(head_end - line);
  m.path = at;
  return true;
}

// Calls found(mapping) for each mapping of the process, in address order,
// until it returns true. Only system calls; no allocation.
template <typename Found> void for_each_mapping(Found&& found) noexcept {
  int const maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return;
  }
  char chunk[512];
  char text[line_capacity];
  std::size_t length = 0;
  std::size_t lines = 0;
  bool done = false;
  for (ssize_t got = 0; !done && (got = ::read(maps, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; !done && i < got; ++i) {
      if (chunk[i] != '\n') {
        if (length < sizeof text - 1) {
          text[length++] = chunk[i];
        }
        continue;
      }
      text[length] = '\0';
      length = 0;
      mapping m{};
      done = ++lines == mapping_lines_at_most || (parse_mapping(text, m) && found(static_cast<mapping const&>(m)));
    }
  }
  ::close(maps);
}

#if QELCPPTERMINATEHANDLER_MIPS_O32
// --- MIPS o32: the callers of functions without frame information.
//
// Debian's MIPS C library has frame information for about a quarter of its
// code (none for abort, __assert_fail, the heap checks). Where the unwinder
// stops in such a function, its caller is found as the kernel's own MIPS
// unwinder and debuggers find it: from the function's start, the
// instruction that opens its frame ("addiu sp,sp,-N") and the slots where
// its prologue saves $ra and s0-s8 ("sw ra,K(sp)"); a function that opened
// no frame yet, interrupted by a signal, still has its caller in $ra. The
// caller's frame is where the unwinder goes on, resumed from a frame of the
// walk's own, or the prologue walk again. Every word is read only from a
// readable mapping (code from executable ones, saved registers from the
// stack's); a caller is taken only where its pc follows a call instruction
// in loaded code and its stack pointer lies above the callee's. A caller
// that cannot be proven so ends the backtrace.

// Whether an instruction calls and links: jal, jalr, and the branches that
// link (bltzal, bgezal and their "likely" forms). It returns 8 bytes on,
// past its delay slot.
inline bool calls_and_links(std::uint32_t instruction) noexcept {
  std::uint32_t const opcode = instruction >> 26;
  std::uint32_t const regimm_kind = instruction >> 16 & 31;
  constexpr std::uint32_t jal = 3, special = 0, jalr_function = 9, regimm = 1, bltzal = 16, bgezall = 19;
  return opcode == jal || (opcode == special && (instruction & 63) == jalr_function) ||
         (opcode == regimm && regimm_kind >= bltzal && regimm_kind <= bgezall);
}

// Where a direct call (jal, or a branch that links) at address goes; 0 for
// jalr, whose target is in a register.
inline std::uintptr_t call_target(std::uint32_t instruction, std::uintptr_t address) noexcept {
  constexpr std::uint32_t jal = 3;
  if (instruction >> 26 == jal) {
    return ((address + 4) & ~std::uintptr_t{0x0fffffff}) | (instruction & 0x03ffffff) << 2;
  }
  if (instruction >> 26 == 1) {
    auto const offset = static_cast<std::int16_t>(instruction & 0xffff);
    return address + 4 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(offset) * 4);
  }
  return 0;
}

constexpr std::size_t code_ranges_at_most = 64;

struct address_range {
  std::uintptr_t start;
  std::uintptr_t end;

  bool holds(std::uintptr_t address, std::uintptr_t size) const noexcept {
    return address >= start && address <= end && end - address >= size;
  }
};

// What the walk may read: the loaded code (readable, executable and not
// writable: QEMU's user emulation maps the stack rwx) and the stack.
struct readable_memory {
  address_range code[code_ranges_at_most];
  std::size_t code_count;
  address_range stack;

  bool in_code(std::uintptr_t address, std::uintptr_t size) const noexcept {
    for (std::size_t i = 0; i < code_count; ++i) {
      if (code[i].holds(address, size)) {
        return true;
      }
    }
    return false;
  }
  bool read_code(std::uintptr_t address, std::uint32_t& word) const noexcept {
    if (address % 4 != 0 || !in_code(address, sizeof word)) {
      return false;
    }
    std::memcpy(&word, reinterpret_cast<void const*>(address), sizeof word); // NOLINT(performance-no-int-to-ptr)
    return true;
  }
  bool read_stack(std::uintptr_t address, std::uintptr_t& word) const noexcept {
    std::uint32_t value = 0;
    if (address % 4 != 0 || !stack.holds(address, sizeof value)) {
      return false;
    }
    std::memcpy(&value, reinterpret_cast<void const*>(address), sizeof value); // NOLINT(performance-no-int-to-ptr)
    word = value;
    return true;
  }
};

inline void read_memory_map(std::uintptr_t stack_pointer, readable_memory& memory) noexcept {
  memory.code_count = 0;
  memory.stack = {0, 0};
  for_each_mapping([&](mapping const& m) {
    if (m.holds(stack_pointer) && m.readable) {
      memory.stack = {m.start, m.end};
    }
    if (m.executable && m.readable && !m.writable && memory.code_count < code_ranges_at_most) {
      memory.code[memory.code_count++] = {m.start, m.end};
    }
    return false;
  });
}

// The function that holds an address, as its module's dynamic symbol table
// tells: start is exact where an exported function holds it; else the
// function is one of the module's own (static or hidden), which starts at
// or after lower_bound, the end of the exported function before it.
struct function_bounds {
  std::uintptr_t start;
  std::uintptr_t lower_bound;
};

// Symbols read at most: a C library exports about 3,000.
constexpr std::size_t dynamic_symbols_at_most = 65536;
constexpr std::size_t dynamic_entries_at_most = 256;

inline function_bounds find_function(readable_memory const& memory, std::uintptr_t address) noexcept {
  function_bounds bounds{0, 0};
  dl_find_object found{};
  if (::_dl_find_object(reinterpret_cast<void*>(address), &found) != 0) { // NOLINT(performance-no-int-to-ptr)
    return bounds;
  }
  bounds.lower_bound = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
  link_map const* loaded = found.dlfo_link_map;
  auto const bias = static_cast<std::uintptr_t>(loaded->l_addr);
  // On MIPS the dynamic section is read-only and its addresses are not
  // relocated: they are the module's own.
  auto const dynamic = reinterpret_cast<std::uintptr_t>(loaded->l_ld);
  std::uintptr_t symbols = 0;
  std::size_t symbol_count = 0;
  for (std::size_t i = 0;
       i < dynamic_entries_at_most && memory.in_code(dynamic + i * sizeof(ElfW(Dyn)), sizeof(ElfW(Dyn))); ++i) {
    ElfW(Dyn) entry;
    std::memcpy(&entry, reinterpret_cast<void const*>(dynamic + i * sizeof entry), // NOLINT(performance-no-int-to-ptr)
                sizeof entry);
    if (entry.d_tag == DT_NULL) {
      break;
    }
    if (entry.d_tag == DT_SYMTAB) {
      symbols = bias + entry.d_un.d_ptr;
    } else if (entry.d_tag == DT_MIPS_SYMTABNO) {
      symbol_count = entry.d_un.d_val < dynamic_symbols_at_most ? entry.d_un.d_val : dynamic_symbols_at_most;
    }
  }
  if (symbols == 0 || !memory.in_code(symbols, symbol_count * sizeof(ElfW(Sym)))) {
    return bounds;
  }
  std::uintptr_t nearest = 0;
  std::uintptr_t nearest_end = 0;
  for (std::size_t i = 0; i < symbol_count; ++i) {
    ElfW(Sym) symbol;
    std::memcpy(&symbol,
                reinterpret_cast<void const*>(symbols + i * sizeof symbol), // NOLINT(performance-no-int-to-ptr)
                sizeof symbol);
    std::uintptr_t const start = bias + symbol.st_value;
    if (ELF32_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0 ||
        start > address || start < nearest) {
      continue;
    }
    // Of aliases, the one with the size.
    std::uintptr_t const end = start + symbol.st_size;
    nearest_end = start == nearest && nearest_end > end ? nearest_end : end;
    nearest = start;
  }
  if (nearest != 0 && address < nearest_end) {
    bounds.start = nearest;
  } else if (nearest_end > bounds.lower_bound) {
    bounds.lower_bound = nearest_end;
  }
  return bounds;
}

// o32 instructions of a prologue.
constexpr std::uint32_t addiu_sp_sp = 0x27bd0000; // addiu sp,sp,IMM
constexpr std::uint32_t sw_to_sp = 0xafa00000;    // sw RT,IMM(sp)
constexpr std::uint32_t addiu_s8_sp = 0x27be0000; // addiu s8,sp,IMM
constexpr std::uint32_t move_s8_sp_or = 0x03a0f025;
constexpr std::uint32_t move_s8_sp_addu = 0x03a0f021;
constexpr std::uint32_t add_t9_to_gp = 0x0399e021; // addu gp,gp,t9, the end of ".cpload t9"
constexpr std::uint32_t upper_half = 0xffff0000;
constexpr std::uint32_t sw_base_mask = 0xffe00000;

inline std::int32_t immediate(std::uint32_t instruction) noexcept {
  return static_cast<std::int16_t>(instruction & 0xffff);
}

inline bool opens_a_frame(std::uint32_t instruction) noexcept {
  return (instruction & upper_half) == addiu_sp_sp && immediate(instruction) < 0;
}

// Instructions between a frame's opening and the save of $ra at most, and
// in a prologue at most; bytes of a function read for its frame's opening.
constexpr std::uintptr_t return_address_save_reach = 32;
constexpr std::uintptr_t prologue_instructions_at_most = 64;
constexpr std::uintptr_t function_start_search_bytes = std::uintptr_t{32} * 1024;
// A function's start lies this close before the instruction that opens its
// frame (the loading of $gp comes first).
constexpr std::uintptr_t start_to_frame_opening_at_most = 64;

// Whether the instruction at address opens a frame whose $ra is saved in it
// soon after (an alloca's "addiu sp,sp,-16" saves none).
inline bool opens_a_frame_saving_ra(readable_memory const& memory, std::uintptr_t address) noexcept {
  std::uint32_t instruction = 0;
  if (!memory.read_code(address, instruction) || !opens_a_frame(instruction)) {
    return false;
  }
  for (std::uintptr_t i = 1; i <= return_address_save_reach; ++i) {
    std::uint32_t next = 0;
    if (!memory.read_code(address + i * 4, next)) {
      return false;
    }
    if ((next & sw_base_mask) == sw_to_sp && (next >> 16 & 31) == return_address_register && immediate(next) >= 0 &&
        immediate(next) < -immediate(instruction)) {
      return true;
    }
  }
  return false;
}

// Whether an instruction sets sp from a register (addu, subu, or: a frame
// larger than an addiu can open, an alloca, an epilogue's "move sp,s8").
inline bool sets_sp_from_a_register(std::uint32_t instruction) noexcept {
  constexpr std::uint32_t addu_function = 0x21, subu_function = 0x23, or_function = 0x25;
  std::uint32_t const function = instruction & 63;
  return instruction >> 26 == 0 && (instruction >> 11 & 31) == stack_pointer_register &&
         (function == addu_function || function == subu_function || function == or_function);
}

// What a function's prologue did before the instruction at the given
// address, relative to the stack pointer at the function's entry (the
// caller's): how far below it sp went (a large frame opens in two or more
// steps), the slots where it saved $ra and s0-s8 (negative offsets from it;
// not_saved: none), and where s8 holds the frame's base.
constexpr std::intptr_t not_saved = 1;

struct prologue {
  std::uintptr_t opening = 0;  // the address of the first "addiu sp,sp,-N"; 0: no frame opened
  std::uintptr_t read_end = 0; // past the last instruction read from the opening on
  std::uintptr_t depth = 0;    // entry sp - sp
  bool depth_known = true;     // false once sp was set from a register with no frame pointer yet
  std::intptr_t return_address_slot = not_saved;
  std::intptr_t saved_slots[saved_register_count] = {not_saved, not_saved, not_saved, not_saved, not_saved,
                                                     not_saved, not_saved, not_saved, not_saved};
  bool frame_pointer = false;
  std::intptr_t frame_pointer_offset = 0; // s8 = entry sp + this
};

inline void read_prologue(readable_memory const& memory, std::uintptr_t opening, std::uintptr_t before,
                          prologue& p) noexcept {
  p.opening = opening;
  bool after_a_call = false;
  for (std::uintptr_t at = opening; at < before && at < opening + prologue_instructions_at_most * 4; at += 4) {
    std::uint32_t instruction = 0;
    if (!memory.read_code(at, instruction)) {
      return;
    }
    p.read_end = at + 4;
    auto const offset = static_cast<std::intptr_t>(immediate(instruction));
    auto const depth = static_cast<std::intptr_t>(p.depth);
    std::uint32_t const stored = instruction >> 16 & 31;
    if ((instruction & upper_half) == addiu_sp_sp) {
      if (offset >= 0) {
        return; // an epilogue
      }
      p.depth += static_cast<std::uintptr_t>(-offset);
    } else if (sets_sp_from_a_register(instruction)) {
      p.depth_known = p.depth_known && p.frame_pointer;
      return;
    } else if ((instruction & sw_base_mask) == sw_to_sp && offset >= 0 && offset < depth) {
      // The first store of a register is its save: a later one into the
      // frame (a stack argument, a spill) stores what the function made of it.
      std::intptr_t* const slot = stored == return_address_register ? &p.return_address_slot
                                  : stored >= first_saved_register && stored < first_saved_register + 8
                                      ? &p.saved_slots[stored - first_saved_register]
                                  : stored == frame_pointer_register ? &p.saved_slots[saved_register_count - 1]
                                                                     : nullptr;
      if (slot != nullptr && *slot == not_saved) {
        *slot = offset - depth;
      }
    } else if (instruction == move_s8_sp_or || instruction == move_s8_sp_addu) {
      p.frame_pointer = true;
      p.frame_pointer_offset = -depth;
    } else if ((instruction & upper_half) == addiu_s8_sp) {
      p.frame_pointer = true;
      p.frame_pointer_offset = offset - depth;
    }
    // The prologue ends with the first call (and its delay slot).
    if (after_a_call) {
      return;
    }
    after_a_call = calls_and_links(instruction);
  }
}

// From a function's exact start up to the address: a frame opened anywhere
// before it is this frame's. False where the code cannot be read.
inline bool read_prologue_from_start(readable_memory const& memory, std::uintptr_t start, std::uintptr_t address,
                                     prologue& p) noexcept {
  for (std::uintptr_t at = start; at < address; at += 4) {
    std::uint32_t instruction = 0;
    if (!memory.read_code(at, instruction)) {
      return false;
    }
    if (opens_a_frame(instruction)) {
      read_prologue(memory, at, address, p);
      return true;
    }
  }
  return true;
}

// Finds the prologue of the function that holds the instruction at
// address: from the function's exact start forwards, or, for one of the
// module's own functions, back to the nearest frame opening that saves $ra.
// False where none can be found; a function that opened no frame before
// the address has p.opening 0. A frame opening that saves no $ra passed on
// the way back is an alloca's, a later step of a large frame's opening, or
// the opening of a leaf's frame after which the one found is another
// function's: the one found is taken only where its prologue sets up a
// frame pointer (which an alloca needs), or read on past the opening passed.
inline bool find_prologue(readable_memory const& memory, std::uintptr_t address, prologue& p,
                          bool& exact_start) noexcept {
  p = prologue{};
  function_bounds const bounds = find_function(memory, address);
  exact_start = bounds.start != 0;
  if (exact_start) {
    return address - bounds.start <= function_start_search_bytes &&
           read_prologue_from_start(memory, bounds.start, address, p);
  }
  if (bounds.lower_bound == 0) {
    return false;
  }
  std::uintptr_t const lowest = address - bounds.lower_bound > function_start_search_bytes
                                    ? address - function_start_search_bytes
                                    : bounds.lower_bound;
  std::uintptr_t opening_passed = 0; // the nearest, if any
  for (std::uintptr_t at = (address & ~std::uintptr_t{3}) - 4; at >= lowest && at >= 4; at -= 4) {
    if (opens_a_frame_saving_ra(memory, at)) {
      read_prologue(memory, at, address, p);
      return opening_passed == 0 || p.frame_pointer || opening_passed < p.read_end;
    }
    // The start of a function that loads $gp from its own address ($t9),
    // reached first: a frame before it is another function's, and one
    // after it saves no $ra (a leaf's).
    std::uint32_t instruction = 0;
    if (memory.read_code(at, instruction) && instruction == add_t9_to_gp) {
      exact_start = true;
      return read_prologue_from_start(memory, at, address, p);
    }
    if (opening_passed == 0 && opens_a_frame(instruction)) {
      opening_passed = at;
    }
  }
  return false;
}

// The caller of the frame r: its pc, stack pointer and the saved registers
// it gets back. False where it cannot be proven.
inline bool find_caller(readable_memory const& memory, registers const& r, registers& caller) noexcept {
  // A return address lies past the call's delay slot; a noreturn call may
  // be a function's last instruction, so that the function is looked up at
  // the call itself.
  std::uintptr_t const at = r.interrupted ? r.pc : r.pc - 8;
  prologue p{};
  bool exact_start = false;
  if (!find_prologue(memory, at, p, exact_start)) {
    return false;
  }
  caller = r;
  caller.interrupted = false;
  caller.ra = 0;
  if (p.opening == 0) {
    // No frame yet: only a function that a signal interrupted has its
    // caller in $ra.
    if (!r.interrupted) {
      return false;
    }
    caller.pc = r.ra;
  } else {
    if (!p.frame_pointer && !p.depth_known) {
      return false;
    }
    caller.sp = p.frame_pointer
                    ? r.saved[saved_register_count - 1] - static_cast<std::uintptr_t>(p.frame_pointer_offset)
                    : r.sp + p.depth;
    if (p.return_address_slot != not_saved) {
      if (!memory.read_stack(caller.sp + static_cast<std::uintptr_t>(p.return_address_slot), caller.pc)) {
        return false;
      }
    } else if (r.interrupted) {
      caller.pc = r.ra;
    } else {
      return false;
    }
    for (std::size_t i = 0; i < saved_register_count; ++i) {
      if (p.saved_slots[i] != not_saved &&
          !memory.read_stack(caller.sp + static_cast<std::uintptr_t>(p.saved_slots[i]), caller.saved[i])) {
        return false;
      }
    }
  }
  std::uint32_t call = 0;
  if (caller.sp < r.sp || (caller.sp == r.sp && !r.interrupted) || caller.sp > memory.stack.end || caller.pc < 8 ||
      !memory.read_code(caller.pc - 8, call) || !calls_and_links(call)) {
    return false;
  }
  // A frame opening found by reading back is proven by a direct call to it
  // (an exact start also by a call through a register, or a tail call).
  std::uintptr_t const target = call_target(call, caller.pc - 8);
  return exact_start || target == 0 || (target <= p.opening && p.opening - target <= start_to_frame_opening_at_most);
}

// Whether a frame is the outermost of its thread's: the program's entry
// code, which has no frame information and no caller.
inline bool is_outermost(registers const& r) noexcept {
  constexpr std::uintptr_t entry_code_bytes = 256;
  return r.pc - ::getauxval(AT_ENTRY) < entry_code_bytes;
}

} // namespace backtrace_detail
} // namespace qelcppterminatehandler

// The unwinder goes on only from a context that it builds itself: this
// frame calls function(argument), and its frame information says that its
// caller's frame is the one in *frame (a backtrace_detail::registers):
// the caller's CFA (its stack pointer), its return address (pc) and s0-s8.
// The unwinder run from function unwinds through it into that frame. One
// copy per module (a COMDAT group), hidden. s0 holds frame from the call on;
// the frame information, in DWARF expressions on s0 (DW_OP_breg16):
//   0x0f 3 0x80 0 0x06   DW_CFA_def_cfa_expression: CFA = *(s0 + 0)
//   0x10 R 2 0x80 K      DW_CFA_expression: register R saved at s0 + K
//                        ($ra at 4, s0-s7 at 8 to 36, s8 at 40)
extern "C" void qelcppterminatehandler_resume_unwinding(void const* frame, void (*function)(void*), void* argument);
asm(R"(
  .pushsection .text.qelcppterminatehandler_resume_unwinding,"axG",@progbits,qelcppterminatehandler_resume_unwinding,comdat
  .weak qelcppterminatehandler_resume_unwinding
  .hidden qelcppterminatehandler_resume_unwinding
  .type qelcppterminatehandler_resume_unwinding, @function
  .set push
  .set noreorder
  .set nomacro
  .align 2
qelcppterminatehandler_resume_unwinding:
  .cfi_startproc
  addiu $sp, $sp, -32
  .cfi_def_cfa_offset 32
  sw $ra, 28($sp)
  sw $s0, 24($sp)
  move $s0, $a0
  .cfi_escape 0x0f, 3, 0x80, 0, 0x06
  .cfi_escape 0x10, 31, 2, 0x80, 4
  .cfi_escape 0x10, 16, 2, 0x80, 8
  .cfi_escape 0x10, 17, 2, 0x80, 12
  .cfi_escape 0x10, 18, 2, 0x80, 16
  .cfi_escape 0x10, 19, 2, 0x80, 20
  .cfi_escape 0x10, 20, 2, 0x80, 24
  .cfi_escape 0x10, 21, 2, 0x80, 28
  .cfi_escape 0x10, 22, 2, 0x80, 32
  .cfi_escape 0x10, 23, 2, 0x80, 36
  .cfi_escape 0x10, 30, 2, 0x80, 40
  move $t9, $a1
  jalr $t9
  move $a0, $a2
  lw $ra, 28($sp)
  lw $s0, 24($sp)
  jr $ra
  addiu $sp, $sp, 32
  .cfi_endproc
  .size qelcppterminatehandler_resume_unwinding, .-qelcppterminatehandler_resume_unwinding
  .set pop
  .popsection
)");

namespace qelcppterminatehandler {
namespace backtrace_detail {

inline void unwind_into(void* state) { _Unwind_Backtrace(record_frame, state); }

// From the frame where the unwinder stopped, the callers by their
// prologues, the unwinder resumed from each that has frame information,
// down to the thread's outermost frame, or to a caller that cannot be
// proven (caller_not_found).
inline void walk_frames_without_frame_information(trace& t) noexcept {
  if (!t.stopped_without_frame_information || is_outermost(t.stopped)) {
    return;
  }
  readable_memory memory;
  read_memory_map(t.stopped.sp, memory);
  while (t.stopped_without_frame_information && t.frame_count <= backtrace_max_frames) {
    t.stopped_without_frame_information = false;
    registers const r = t.stopped;
    if (is_outermost(r)) {
      return;
    }
    registers caller{};
    if (!find_caller(memory, r, caller)) {
      t.caller_not_found = true;
      return;
    }
    if (has_frame_information(caller.pc - 1)) {
      std::size_t const before = t.frame_count;
      t.resuming_from = reinterpret_cast<std::uintptr_t>(&qelcppterminatehandler_resume_unwinding);
      qelcppterminatehandler_resume_unwinding(&caller, unwind_into, &t);
      t.resuming_from = 0;
      // The unwinder did not get through the walk's own frame.
      t.caller_not_found = t.frame_count == before;
    } else {
      t.frames[t.frame_count++] = {caller.pc - 1, 0, no_module, false};
      t.stopped = caller;
      t.stopped_without_frame_information = true;
    }
  }
}
#else
inline void walk_frames_without_frame_information(trace&) noexcept {}
#endif

constexpr std::size_t padded(std::size_t size, std::size_t alignment) noexcept {
  return (size + alignment - 1) / alignment * alignment;
}

// The GNU build ID from the module's note segments, as mapped in memory.
inline void find_build_id(dl_phdr_info const* info, module& m) noexcept {
  for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
    ElfW(Phdr) const& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) {
      continue;
    }
    std::size_t const alignment = segment.p_align == 8 ? 8 : 4;
    // The segment's address in this process: where the module was loaded.
    auto const* note = reinterpret_cast<unsigned char const*>( // NOLINT(performance-no-int-to-ptr)
        info->dlpi_addr + segment.p_vaddr);
    unsigned char const* const end = note + segment.p_memsz;
    while (static_cast<std::size_t>(end - note) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) header;
      std::memcpy(&header, note, sizeof header);
      unsigned char const* const name = note + sizeof header;
      unsigned char const* const description = name + padded(header.n_namesz, alignment);
      std::size_t const rest = static_cast<std::size_t>(end - name);
      if (padded(header.n_namesz, alignment) + padded(header.n_descsz, alignment) > rest) {
        break;
      }
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        m.build_id = description;
        m.build_id_size = header.n_descsz;
        return;
      }
      note = description + padded(header.n_descsz, alignment);
    }
  }
}

// Called by dl_iterate_phdr for each loaded module: claims the frames that
// lie in one of its loaded segments.
inline int find_modules(dl_phdr_info* info, std::size_t, void* state) {
  auto* t = static_cast<trace*>(state);
  int index = no_module;
  for (std::size_t f = 0; f < t->frame_count; ++f) {
    frame& fr = t->frames[f];
    for (std::size_t i = 0; fr.module == no_module && i < info->dlpi_phnum; ++i) {
      ElfW(Phdr) const& segment = info->dlpi_phdr[i];
      std::uintptr_t const start = info->dlpi_addr + segment.p_vaddr;
      if (segment.p_type != PT_LOAD || fr.address - start >= segment.p_memsz) {
        continue;
      }
      if (index == no_module) {
        index = static_cast<int>(t->module_count++);
        module& m = t->modules[index];
        m = {info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : nullptr,
             static_cast<std::uintptr_t>(info->dlpi_addr), nullptr, 0, false};
        find_build_id(info, m);
      }
      fr.module = index;
    }
  }
  return 0;
}

enum class module_kind { program_or_library, handler, runtime };

inline bool starts_with(char const* text, char const* prefix) noexcept {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The file name of the frame's module; "" for the program or no module.
inline char const* module_name(trace const& t, std::size_t f) noexcept {
  int const index = t.frames[f].module;
  if (index == no_module || t.modules[index].path == nullptr) {
    return "";
  }
  char const* name = t.modules[index].path;
  for (char const* c = name; *c != '\0'; ++c) {
    if (*c == '/') {
      name = c + 1;
    }
  }
  return name;
}

inline module_kind kind_of(trace const& t, std::size_t f) noexcept {
  char const* name = module_name(t, f);
  if (starts_with(name, "libqelcppterminatehandler.so") ||
      starts_with(name, "libqelcppterminatehandler_fatal_signals.so")) {
    return module_kind::handler;
  }
  static char const* const runtimes[] = {"libstdc++.so", "libgcc_s.so", "libc++abi.so", "libc++.so", "libunwind.so"};
  for (char const* runtime : runtimes) {
    if (starts_with(name, runtime)) {
      return module_kind::runtime;
    }
  }
  return module_kind::program_or_library;
}

// The first frame to print: past the handler and the runtime frames that
// called it, and past the signal return trampoline that a signal handler
// returns to; without a handler frame, past the caller's own frame. Below
// the fatal-signal report's handler, the frame that the signal interrupted,
// also where a handler installed later called that one.
inline std::size_t first_frame_of_interest(trace const& t, std::uintptr_t own_function) noexcept {
  std::size_t f = 0;
  while (f < t.frame_count && kind_of(t, f) != module_kind::handler) {
    ++f;
  }
  if (f < t.frame_count && starts_with(module_name(t, f), "libqelcppterminatehandler_fatal_signals.so")) {
    for (std::size_t below = f + 1; below < t.frame_count; ++below) {
      if (t.frames[below].interrupted) {
        return below;
      }
    }
  }
  if (f == t.frame_count) {
    for (f = 0; f < t.frame_count; ++f) {
      if (t.frames[f].function_start == own_function) {
        return f + 1;
      }
    }
    return 0;
  }
  while (f < t.frame_count && kind_of(t, f) != module_kind::program_or_library) {
    ++f;
  }
  if (f + 1 < t.frame_count && t.frames[f + 1].interrupted) {
    ++f;
  }
  return f;
}

inline void append_module_path(line& out, module const& m, char const* program_path) noexcept {
  if (m.path != nullptr) {
    out.append(m.path);
  } else {
    out.append(program_path[0] != '\0' ? program_path : "[program]");
  }
}

// "  module: PATH build-id=HEX" ("none" where the module has no build ID).
inline void print_module_line(void (*print)(char const* text), module const& m, char const* program_path) noexcept {
  line out;
  out.append("  module: ");
  append_module_path(out, m, program_path);
  out.append(" build-id=");
  if (m.build_id_size == 0) {
    out.append("none");
  } else {
    out.append_bytes_in_hex(m.build_id, m.build_id_size);
  }
  out.append("\n");
  print(out.text);
}

} // namespace backtrace_detail

// Prints the calling thread's backtrace through print, one line per call
// (see the top of this header). Safe in a dying process: no allocation, no
// lock or stdio of its own, bounded stack use.
inline void print_backtrace(void (*print)(char const* text)) noexcept {
  namespace detail = backtrace_detail;
  detail::trace t{};
  _Unwind_Backtrace(detail::record_frame, &t);
  detail::walk_frames_without_frame_information(t);
  dl_iterate_phdr(detail::find_modules, &t);

  char program_path[detail::path_capacity];
  ssize_t const length = ::readlink("/proc/self/exe", program_path, sizeof program_path - 1);
  program_path[length > 0 ? length : 0] = '\0';

  std::size_t const first = detail::first_frame_of_interest(t, reinterpret_cast<std::uintptr_t>(&print_backtrace));
  std::size_t const shown = t.frame_count > backtrace_max_frames ? backtrace_max_frames : t.frame_count;
  print("  backtrace:\n");
  for (std::size_t f = first; f < shown; ++f) {
    detail::frame const& fr = t.frames[f];
    detail::line out;
    out.append("    #");
    out.append_number(f - first, 10);
    out.append(" ");
    if (fr.module == detail::no_module) {
      out.append("[unknown]+0x");
      out.append_number(fr.address, 16);
    } else {
      detail::module& m = t.modules[fr.module];
      m.printed = true;
      detail::append_module_path(out, m, program_path);
      out.append("+0x");
      out.append_number(fr.address - m.bias, 16);
    }
    out.append("\n");
    print(out.text);
  }
  if (t.frame_count > backtrace_max_frames) {
    print("    ... deeper frames not shown\n");
  }
#if QELCPPTERMINATEHANDLER_MIPS_O32
  else if (t.caller_not_found) {
    print("    ... caller not found\n");
  }
#endif
  for (std::size_t i = 0; i < t.module_count; ++i) {
    if (t.modules[i].printed) {
      detail::print_module_line(print, t.modules[i], program_path);
    }
  }
}

} // namespace qelcppterminatehandler

#endif
