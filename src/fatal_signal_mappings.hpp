// What the fatal-signal report asks of /proc/self/maps: the mapping that
// holds an address, for the report's lines, and whether an address may be
// written, for the previous handler's stack. Both are read in one file, so
// that they share one copy of the parser.
#ifndef QELCPPTERMINATEHANDLER_FATAL_SIGNAL_MAPPINGS_HPP
#define QELCPPTERMINATEHANDLER_FATAL_SIGNAL_MAPPINGS_HPP

#include <qelcppterminatehandler_backtrace.hpp>

#include <cstdint>

namespace qelcppterminatehandler::fatal_signals_detail {
#pragma GCC visibility push(hidden)

// Appends the line of /proc/self/maps (without device and inode) of the
// mapping that holds the address, or "no mapping"; returns whether the
// process may read, write or run anything there.
bool append_mapping_of(backtrace_detail::line& out, std::uintptr_t address) noexcept;

// Whether a writable mapping holds the address.
bool writable_at(std::uintptr_t address) noexcept;

#pragma GCC visibility pop
} // namespace qelcppterminatehandler::fatal_signals_detail

#endif
