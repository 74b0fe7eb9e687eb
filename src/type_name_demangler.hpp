// Readable names of the types that exceptions have, without the heap: the
// type line of a crash report must come out of a process whose heap is
// broken or whose allocator's lock a signal handler's thread holds.
#ifndef QELCPPTERMINATEHANDLER_TYPE_NAME_DEMANGLER_HPP
#define QELCPPTERMINATEHANDLER_TYPE_NAME_DEMANGLER_HPP

#include <cstddef>

namespace qelcppterminatehandler::detail {

// Room for the readable names of the types that programs throw; a longer
// one is shown mangled.
constexpr std::size_t readable_type_name_capacity = 1024;

// Writes the readable form of a mangled type name (as std::type_info::name
// gives it) into `readable`, NUL-terminated, exactly as the C++ runtime's
// demangler writes it: nested names, templates with type and integer
// arguments, the standard abbreviations, substitutions, builtin types,
// pointers, references, cv-qualifiers, arrays, function and member
// pointer types, local and anonymous-namespace classes, ABI tags. False
// where the name is not one of those, is not well formed, or does not fit
// in `capacity` bytes.
bool demangle_type_name(char const* mangled, char* readable, std::size_t capacity) noexcept;

} // namespace qelcppterminatehandler::detail

#endif
