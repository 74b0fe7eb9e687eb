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
// frames and the kernel's signal return trampoline are left out.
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
#include <link.h>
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
  t->frames[t->frame_count++] = {address, static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context)), no_module,
                                 interrupted};
  return _URC_NO_REASON;
}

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

inline module_kind kind_of(trace const& t, std::size_t f) noexcept {
  int const index = t.frames[f].module;
  if (index == no_module || t.modules[index].path == nullptr) {
    return module_kind::program_or_library;
  }
  char const* name = t.modules[index].path;
  for (char const* c = name; *c != '\0'; ++c) {
    if (*c == '/') {
      name = c + 1;
    }
  }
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
// returns to; without a handler frame, past the caller's own frame.
inline std::size_t first_frame_of_interest(trace const& t, std::uintptr_t own_function) noexcept {
  std::size_t f = 0;
  while (f < t.frame_count && kind_of(t, f) != module_kind::handler) {
    ++f;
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

} // namespace backtrace_detail

// Prints the calling thread's backtrace through print, one line per call
// (see the top of this header). Safe in a dying process: no allocation, no
// lock or stdio of its own, bounded stack use.
inline void print_backtrace(void (*print)(char const* text)) noexcept {
  namespace detail = backtrace_detail;
  detail::trace t{};
  _Unwind_Backtrace(detail::record_frame, &t);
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
  for (std::size_t i = 0; i < t.module_count; ++i) {
    detail::module const& m = t.modules[i];
    if (!m.printed) {
      continue;
    }
    detail::line out;
    out.append("  module: ");
    detail::append_module_path(out, m, program_path);
    out.append(" build-id=");
    if (m.build_id_size == 0) {
      out.append("none");
    } else {
      out.append_bytes_in_hex(m.build_id, m.build_id_size);
    }
    out.append("\n");
    print(out.text);
  }
}

} // namespace qelcppterminatehandler

#endif
