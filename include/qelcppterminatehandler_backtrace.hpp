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
// trampoline are left out. On MIPS, where the unwinder stops in a function
// without frame information (the C library's abort), the frames above it
// are found by scanning the stack for return addresses, each marked
// "(scanned)".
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
// deeper stack ends with a line that says so. If the unwinder stops early,
// the frames found so far are printed.
//
// With the C++ runtime linked statically into the program, the runtime's
// frames lie in the program's own module and are printed too.
#ifndef QELCPPTERMINATEHANDLER_BACKTRACE_HPP
#define QELCPPTERMINATEHANDLER_BACKTRACE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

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
  bool scanned;     // a return address found on the stack, not by the unwinder
};

struct module {
  char const* path; // null: the program itself
  std::uintptr_t bias;
  unsigned char const* build_id;
  std::size_t build_id_size;
  bool printed;
};

struct trace {
  // One more than is printed, to tell that the stack goes deeper.
  frame frames[backtrace_max_frames + 1];
  std::size_t frame_count;
  module modules[backtrace_max_frames + 1];
  std::size_t module_count;
  // The last frame recorded is the kernel's signal return trampoline, where
  // the unwinder does not mark the frame after it as interrupted.
  bool after_signal_return;
#if defined(__mips__)
  // The stack pointer in the last frame recorded, where a stack scan starts.
  std::uintptr_t last_stack_pointer;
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
#if defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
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

inline _Unwind_Reason_Code record_frame(_Unwind_Context* context, void* state) {
  auto* t = static_cast<trace*>(state);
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
#if defined(__mips__)
  // The frame that a signal interrupted has every register from the signal
  // context; another's stack pointer is where the frame below it started.
  constexpr int stack_pointer_register = 29;
  t->last_stack_pointer = static_cast<std::uintptr_t>(interrupted ? _Unwind_GetGR(context, stack_pointer_register)
                                                                  : _Unwind_GetCFA(context));
#endif
  t->frames[t->frame_count++] = {address, static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context)), no_module,
                                 interrupted, false};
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

#if defined(__mips__) && defined(_ABIO32) && _MIPS_SIM == _ABIO32
// libgcc's lookup of a pc's frame description, as its unwinder makes it for
// each frame: null where the function has none.
struct frame_description_bases {
  void* text;
  void* data;
  void* function;
};
extern "C" void const* _Unwind_Find_FDE(void* pc, frame_description_bases* bases);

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

constexpr std::uintptr_t scanned_bytes_at_most = std::uintptr_t{16} * 1024;
// Frames found by the scan at most: the callers that tell a crash apart are
// the first few.
constexpr std::size_t scanned_frames_at_most = 24;
constexpr std::size_t code_ranges_at_most = 64;

struct code_range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// Whether a word on the stack is a return address: it points into mapped
// code just after a call.
inline bool is_return_address(code_range const* code, std::size_t code_count, std::uint32_t word) noexcept {
  constexpr std::uintptr_t call_to_return = 8;
  if (word % 4 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < code_count; ++i) {
    if (word >= code[i].start + call_to_return && word < code[i].end) {
      std::uint32_t instruction;
      std::memcpy(&instruction,
                  reinterpret_cast<void const*>(word - call_to_return), // NOLINT(performance-no-int-to-ptr)
                  sizeof instruction);
      return calls_and_links(instruction);
    }
  }
  return false;
}

// Where the unwinder stopped in a function without frame information (the
// C library's abort on MIPS, which saves no return address), the frames
// above it are found as a debugger's stack walker finds them: each word of
// the stack above that function's stack pointer, within its mapping and
// scanned_bytes_at_most, that is a return address. Such frames are marked:
// a word may also be one left over in a caller's frame.
inline void find_frames_on_the_stack(trace& t) noexcept {
  bool in_a_signal_report = false;
  for (std::size_t f = 0; f < t.frame_count; ++f) {
    in_a_signal_report = in_a_signal_report || t.frames[f].interrupted;
  }
  if (!in_a_signal_report || t.frame_count > backtrace_max_frames) {
    return;
  }
  // The main thread's stack begins in the program's entry code, which has
  // no frame information either: above it lies no caller.
  constexpr std::uintptr_t entry_code_bytes = 256;
  std::uintptr_t const entry = ::getauxval(AT_ENTRY);
  std::uintptr_t const last = t.frames[t.frame_count - 1].address;
  frame_description_bases bases{};
  if (last - entry < entry_code_bytes ||
      _Unwind_Find_FDE(reinterpret_cast<void*>(last), &bases) != nullptr) { // NOLINT(performance-no-int-to-ptr)
    return;
  }
  std::uintptr_t const from = (t.last_stack_pointer + 3) & ~std::uintptr_t{3};
  std::uintptr_t stack_end = 0;
  code_range code[code_ranges_at_most];
  std::size_t code_count = 0;
  for_each_mapping([&](mapping const& m) {
    if (m.holds(from) && m.readable) {
      stack_end = m.end;
    }
    // Code is not writable (QEMU's user emulation maps the stack rwx).
    if (m.executable && m.readable && !m.writable && code_count < code_ranges_at_most) {
      code[code_count++] = {m.start, m.end};
    }
    return false;
  });
  std::uintptr_t const end = stack_end - from > scanned_bytes_at_most ? from + scanned_bytes_at_most : stack_end;
  std::uint32_t previous = 0;
  std::size_t const frames_at_most = t.frame_count + scanned_frames_at_most;
  for (std::uintptr_t at = from; stack_end != 0 && at + 4 <= end && t.frame_count <= backtrace_max_frames &&
                                 t.frame_count < frames_at_most && previous - 1 - entry >= entry_code_bytes;
       at += 4) {
    std::uint32_t word;
    std::memcpy(&word, reinterpret_cast<void const*>(at), sizeof word); // NOLINT(performance-no-int-to-ptr)
    if (word != previous && is_return_address(code, code_count, word)) {
      t.frames[t.frame_count++] = {word - 1, 0, no_module, false, true};
      previous = word;
    }
  }
}
#else
inline void find_frames_on_the_stack(trace&) noexcept {}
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
  detail::find_frames_on_the_stack(t);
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
    if (fr.scanned) {
      out.append(" (scanned)");
    }
    out.append("\n");
    print(out.text);
  }
  if (t.frame_count > backtrace_max_frames) {
    print("    ... deeper frames not shown\n");
  }
  for (std::size_t i = 0; i < t.module_count; ++i) {
    if (t.modules[i].printed) {
      detail::print_module_line(print, t.modules[i], program_path);
    }
  }
}

} // namespace qelcppterminatehandler

#endif
