// The fatal-signal report's lookups in /proc/self/maps, read line by line
// into a buffer on the stack (backtrace_detail::for_each_mapping): nothing
// is allocated, and the kernel lists the mappings in address order, so a
// lookup stops at the first mapping past its address.
#include "fatal_signal_mappings.hpp"

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

bool append_mapping_of(backtrace_detail::line& out, std::uintptr_t address) noexcept {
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

bool writable_at(std::uintptr_t address) noexcept {
  bool writable = false;
  backtrace_detail::for_each_mapping([&](backtrace_detail::mapping const& m) {
    writable = m.holds(address) && m.writable;
    return m.end > address;
  });
  return writable;
}

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail
