#include "type_name_demangler.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qelcppterminatehandler::detail {
namespace {

// Deeper nesting than a thrown type has is a name made to exhaust the
// stack: it is shown mangled. Types, local names, packs and substitutions
// written again each nest one level.
constexpr int deepest_nesting = 64;
// The most cv-qualifiers and ref-qualifier that a member function's name
// has: the runtime refuses some groups of four ("rVKR"), which no member
// function of a program has.
constexpr std::size_t most_member_qualifiers = 3;
// Substitution candidates kept; a name with more is shown mangled.
constexpr std::size_t most_candidates = 128;
// Longer than any name that fits the readable buffer.
constexpr std::size_t longest_number = std::size_t{1} << 20;

// Names kept in the tables themselves rather than pointed to: a table of
// pointers would need a relocation per entry when the library loads.
struct builtin_type {
  char code;
  char name[20];
  // How an integer template argument of the type is written: its digits
  // and literal_suffix, or "(type)value".
  bool written_with_suffix;
  char literal_suffix[4];
};

constexpr builtin_type builtin_types[] = {
    {'v', "void", false, ""},        {'w', "wchar_t", false, ""},
    {'b', "bool", false, ""},        {'c', "char", false, ""},
    {'a', "signed char", false, ""}, {'h', "unsigned char", false, ""},
    {'s', "short", false, ""},       {'t', "unsigned short", false, ""},
    {'i', "int", true, ""},          {'j', "unsigned int", true, "u"},
    {'l', "long", true, "l"},        {'m', "unsigned long", true, "ul"},
    {'x', "long long", true, "ll"},  {'y', "unsigned long long", true, "ull"},
    {'n', "__int128", false, ""},    {'o', "unsigned __int128", false, ""},
    {'f', "float", false, ""},       {'d', "double", false, ""},
    {'e', "long double", false, ""}, {'g', "__float128", false, ""},
    {'z', "...", false, ""},
};

// After 'D'.
constexpr builtin_type extended_builtin_types[] = {
    {'i', "char32_t", false, ""},
    {'s', "char16_t", false, ""},
    {'u', "char8_t", false, ""},
    {'n', "decltype(nullptr)", false, ""},
};

// After 'S', the abbreviations that the runtime writes short for a type.
struct standard_abbreviation {
  char code;
  char name[18];
};

constexpr standard_abbreviation standard_abbreviations[] = {
    {'a', "std::allocator"}, {'b', "std::basic_string"}, {'s', "std::string"},
    {'i', "std::istream"},   {'o', "std::ostream"},      {'d', "std::iostream"},
};

template <std::size_t count> builtin_type const* find_builtin(builtin_type const (&types)[count], char code) noexcept {
  for (builtin_type const& type : types) {
    if (type.code == code && code != '\0') {
      return &type;
    }
  }
  return nullptr;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_cv_qualifier(char c) noexcept { return c == 'r' || c == 'V' || c == 'K'; }
bool is_reference(char c) noexcept { return c == 'R' || c == 'O'; }
bool is_pointer_or_reference(char c) noexcept { return c == 'P' || is_reference(c); }

struct cv_qualifier {
  char code;
  char written[10];
};

constexpr cv_qualifier cv_qualifiers[] = {{'K', " const"}, {'V', " volatile"}, {'r', " restrict"}};

cv_qualifier const* find_cv_qualifier(char code) noexcept {
  for (cv_qualifier const& qualifier : cv_qualifiers) {
    if (qualifier.code == code) {
      return &qualifier;
    }
  }
  return nullptr;
}

// A reference to a reference, or a qualifier twice in one group: the
// runtime writes them collapsed ("int&", "int const"), which is left to
// it.
bool collapses(char const* modifiers, std::size_t count) noexcept {
  for (std::size_t at = 1; at < count; ++at) {
    char const outer = modifiers[at - 1];
    char const inner = modifiers[at];
    if (is_reference(outer) && is_reference(inner)) {
      return true;
    }
    for (std::size_t before = at; is_cv_qualifier(inner) && before > 0 && is_cv_qualifier(modifiers[before - 1]);) {
      if (modifiers[--before] == inner) {
        return true;
      }
    }
  }
  return false;
}

// What a substitution candidate is, so that it can be written again from
// where it was mangled.
enum class candidate_kind : std::uint8_t { type, prefix, unscoped_name };

struct candidate {
  candidate_kind kind;
  std::uint16_t begin;
  std::uint16_t end;
};

// Positions in a candidate are 16 bits: a longer mangled name is shown
// as it is.
constexpr std::size_t longest_mangled_name = UINT16_MAX;

// A recursive-descent reader of the mangled name that writes the readable
// one as it goes. Substitutions are written again by reading their part of
// the mangled name once more, without adding candidates. The grammar is
// recursive; nested() refuses nesting deeper than deepest_nesting, which
// bounds the stack.
// NOLINTBEGIN(misc-no-recursion)
class demangler {
public:
  demangler(char const* mangled, char* readable, std::size_t capacity) noexcept
      : in_(mangled), out_(readable), capacity_(capacity) {}

  bool run() noexcept {
    if (capacity_ == 0 || ::strnlen(in_, longest_mangled_name + 1) > longest_mangled_name) {
      return false;
    }
    bool const whole = type() && in_[pos_] == '\0' && !failed_;
    out_[whole ? length_ : 0] = '\0';
    return whole;
  }

private:
  char const* in_;
  std::size_t pos_ = 0;
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  // The last character appended, though taken back since: a template's
  // closing '>' goes after a space only where the arguments end in a '>'
  // that was the last one written.
  char last_appended_ = '\0';
  bool failed_ = false;
  int depth_ = 0;
  int replaying_ = 0;
  // The type last read is written around its declarator.
  bool declarator_written_ = false;
  candidate candidates_[most_candidates] = {};
  std::size_t candidate_count_ = 0;

  char peek(std::size_t ahead = 0) const noexcept {
    for (std::size_t i = 0; i < ahead; ++i) {
      if (in_[pos_ + i] == '\0') {
        return '\0';
      }
    }
    return in_[pos_ + ahead];
  }

  bool fail() noexcept {
    failed_ = true;
    return false;
  }

  bool consume(char expected) noexcept {
    if (peek() != expected) {
      return fail();
    }
    ++pos_;
    return true;
  }

  void append(char const* text, std::size_t length) noexcept {
    if (length_ + length >= capacity_) {
      failed_ = true;
      return;
    }
    std::memcpy(out_ + length_, text, length);
    length_ += length;
    if (length > 0) {
      last_appended_ = text[length - 1];
    }
  }

  void append(char const* text) noexcept { append(text, std::strlen(text)); }

  char last_char() const noexcept { return length_ > 0 ? out_[length_ - 1] : '\0'; }

  // One level deeper for `step`, refused beyond deepest_nesting.
  template <class Step> bool nested(Step step) noexcept {
    if (depth_ == deepest_nesting) {
      return fail();
    }
    ++depth_;
    bool const ok = step();
    --depth_;
    return ok && !failed_;
  }

  // Moves what was written from `middle` on before what was written from
  // `first` to `middle`.
  void swap_written(std::size_t first, std::size_t middle) noexcept {
    std::rotate(out_ + first, out_ + middle, out_ + length_);
  }

  void add_candidate(candidate_kind kind, std::size_t begin) noexcept {
    if (replaying_ > 0) {
      return;
    }
    if (candidate_count_ == most_candidates) {
      failed_ = true;
      return;
    }
    candidates_[candidate_count_++] = {kind, static_cast<std::uint16_t>(begin), static_cast<std::uint16_t>(pos_)};
  }

  // <number>, decimal, without sign.
  bool number(std::size_t& value) noexcept {
    if (!is_digit(peek())) {
      return fail();
    }
    value = 0;
    while (is_digit(peek())) {
      value = value * 10 + static_cast<std::size_t>(in_[pos_++] - '0');
      if (value > longest_number) {
        return fail();
      }
    }
    return true;
  }

  // <source-name> [<abi-tag>...]
  bool source_name() noexcept {
    std::size_t length = 0;
    if (!number(length) || length == 0 || std::strlen(in_ + pos_) < length) {
      return fail();
    }
    char const* identifier = in_ + pos_;
    constexpr char anonymous_prefix[] = "_GLOBAL_";
    constexpr std::size_t anonymous_prefix_length = sizeof anonymous_prefix - 1;
    bool const anonymous = length > anonymous_prefix_length + 1 &&
                           std::strncmp(identifier, anonymous_prefix, anonymous_prefix_length) == 0 &&
                           std::strchr("._$", identifier[anonymous_prefix_length]) != nullptr &&
                           identifier[anonymous_prefix_length + 1] == 'N';
    if (anonymous) {
      append("(anonymous namespace)");
    } else {
      append(identifier, length);
    }
    pos_ += length;
    while (peek() == 'B') {
      ++pos_;
      append("[abi:");
      std::size_t tag_length = 0;
      if (!number(tag_length) || tag_length == 0 || std::strlen(in_ + pos_) < tag_length) {
        return fail();
      }
      append(in_ + pos_, tag_length);
      pos_ += tag_length;
      append("]");
    }
    return true;
  }

  // S_, S<seq-id>_: a candidate written again.
  bool substitution_reference() noexcept {
    ++pos_; // 'S'
    std::size_t index = 0;
    if (peek() != '_') {
      std::size_t seq = 0;
      while (is_digit(peek()) || is_upper(peek())) {
        char const c = in_[pos_++];
        seq = seq * 36 + static_cast<std::size_t>(is_digit(c) ? c - '0' : c - 'A' + 10);
        if (seq >= most_candidates) {
          return fail();
        }
      }
      index = seq + 1;
    }
    if (!consume('_') || index >= candidate_count_) {
      return fail();
    }
    return replay(candidates_[index]);
  }

  bool replay(candidate const& c) noexcept {
    std::size_t const resume = pos_;
    pos_ = c.begin;
    ++replaying_;
    bool const ok = nested([&] {
      switch (c.kind) {
      case candidate_kind::type:
        return type();
      case candidate_kind::prefix:
        return prefix_components(c.end);
      case candidate_kind::unscoped_name:
        return unscoped_name();
      }
      return false;
    });
    --replaying_;
    pos_ = resume;
    return ok;
  }

  // S followed by a lower-case letter other than 't': an abbreviation.
  bool standard_abbreviation() noexcept {
    char const code = peek(1);
    for (auto const& abbreviation : standard_abbreviations) {
      if (abbreviation.code == code) {
        pos_ += 2;
        append(abbreviation.name);
        return true;
      }
    }
    return fail();
  }

  // The components of a nested name's prefix up to its 'E', or, when
  // written again, up to `end`. Each prefix but a substitution is a
  // candidate, unless the name ends after it.
  bool prefix_components(std::size_t end) noexcept {
    std::size_t const begin = pos_;
    bool first = true;
    while (end != 0 ? pos_ < end : peek() != 'E') {
      char const c = peek();
      if (c == 'I') {
        if (first || !template_args()) {
          return fail();
        }
      } else {
        if (!first) {
          append("::");
        }
        if (c == 'S') {
          if (peek(1) == 't') {
            pos_ += 2;
            append("std");
          } else if (is_digit(peek(1)) || is_upper(peek(1)) || peek(1) == '_') {
            if (!substitution_reference()) {
              return false;
            }
          } else if (!standard_abbreviation()) {
            return false;
          }
        } else if (!is_digit(c) || !source_name()) {
          return fail();
        }
      }
      first = false;
      if (failed_) {
        return false;
      }
      if (c != 'S' && end == 0 && peek() != 'E') {
        add_candidate(candidate_kind::prefix, begin);
      }
    }
    return !first;
  }

  // N [<CV-qualifiers>] [<ref-qualifier>] <prefix> <unqualified-name> E.
  // The qualifiers belong to a member function: `qualifiers` gets them,
  // or they are refused where there is no function.
  bool nested_name(std::size_t* qualifiers_begin, std::size_t* qualifiers_end) noexcept {
    ++pos_; // 'N'
    std::size_t const begin = pos_;
    while (is_cv_qualifier(peek())) {
      ++pos_;
    }
    if (peek() == 'R' || peek() == 'O') {
      ++pos_;
    }
    if (pos_ != begin && (qualifiers_begin == nullptr || pos_ - begin > most_member_qualifiers)) {
      return fail();
    }
    if (qualifiers_begin != nullptr) {
      *qualifiers_begin = begin;
      *qualifiers_end = pos_;
    }
    return prefix_components(0) && consume('E');
  }

  // [St] <source-name>
  bool unscoped_name() noexcept {
    if (peek() == 'S' && peek(1) == 't') {
      pos_ += 2;
      append("std::");
    }
    return source_name();
  }

  // <unscoped-name> [<template-args>]; the name before the arguments is a
  // candidate.
  bool unscoped_template_name() noexcept {
    std::size_t const begin = pos_;
    if (!unscoped_name()) {
      return false;
    }
    if (peek() == 'I') {
      add_candidate(candidate_kind::unscoped_name, begin);
      return template_args();
    }
    return true;
  }

  // Writes the items up to 'E', each but the first after ", ", and takes
  // back what follows the last item that wrote something (empty packs).
  template <class Item> bool list(Item item) noexcept {
    std::size_t last_written = length_;
    for (bool first = true; peek() != 'E'; first = false) {
      if (peek() == '\0') {
        return fail();
      }
      if (!first) {
        append(", ");
      }
      std::size_t const before = length_;
      if (!item()) {
        return false;
      }
      if (length_ != before) {
        last_written = length_;
      }
    }
    ++pos_; // 'E'
    length_ = last_written;
    return !failed_;
  }

  bool template_args() noexcept {
    ++pos_; // 'I'
    append("<");
    if (!list([this] { return template_arg(); })) {
      return false;
    }
    if (last_appended_ == '>') {
      append(" ");
    }
    append(">");
    return !failed_;
  }

  bool template_arg() noexcept {
    if (peek() == 'L') {
      return literal();
    }
    if (peek() == 'J') {
      ++pos_;
      return nested([this] { return list([this] { return template_arg(); }); });
    }
    return type();
  }

  // L <type> [n] <number> E, for integer and enumeration types.
  bool literal() noexcept {
    ++pos_; // 'L'
    builtin_type const* builtin = find_builtin(builtin_types, peek());
    if (builtin != nullptr) {
      if (std::strchr("fdegvz", builtin->code) != nullptr) {
        return fail();
      }
      ++pos_;
    } else {
      append("(");
      if (!type()) {
        return false;
      }
      append(")");
    }
    bool const negative = peek() == 'n';
    if (negative) {
      ++pos_;
    }
    std::size_t const digits_begin = pos_;
    while (is_digit(peek())) {
      ++pos_;
    }
    std::size_t const digits = pos_ - digits_begin;
    if (digits == 0 || !consume('E')) {
      return fail();
    }
    char const* value = in_ + digits_begin;
    if (builtin != nullptr && builtin->code == 'b' && !negative && digits == 1 && (*value == '0' || *value == '1')) {
      append(*value == '1' ? "true" : "false");
      return !failed_;
    }
    if (builtin != nullptr && !builtin->written_with_suffix) {
      append("(");
      append(builtin->name);
      append(")");
    }
    if (negative) {
      append("-");
    }
    append(value, digits);
    if (builtin != nullptr && builtin->written_with_suffix) {
      append(builtin->literal_suffix);
    }
    return !failed_;
  }

  // Writes the modifiers in [begin, end) of the mangled name, innermost
  // first: "*", "&", " const". After a member function's parameters its
  // cv-qualifiers come first and its ref-qualifier, mangled after them,
  // last: " const &".
  void modifiers(std::size_t begin, std::size_t end, bool after_parameters = false) noexcept {
    if (after_parameters && end > begin && (in_[end - 1] == 'R' || in_[end - 1] == 'O')) {
      modifiers(begin, end - 1, true);
      append(in_[end - 1] == 'R' ? " &" : " &&");
      return;
    }
    for (std::size_t at = end; at > begin;) {
      switch (in_[--at]) {
      case 'P':
        if (after_parameters) {
          failed_ = true;
          return;
        }
        append("*");
        break;
      case 'R':
        append("&");
        break;
      case 'O':
        append("&&");
        break;
      default:
        if (cv_qualifier const* qualifier = find_cv_qualifier(in_[at])) {
          append(qualifier->written);
          break;
        }
        failed_ = true;
        return;
      }
    }
  }

  // Whether what was written from `written_begin` ends in a qualifier that
  // [group_begin, group_end) of the mangled name adds again (a substituted
  // type's): the runtime writes such a qualifier once.
  bool requalifies(std::size_t written_begin, std::size_t group_begin, std::size_t group_end) const noexcept {
    for (std::size_t end = length_;;) {
      cv_qualifier const* trailing = nullptr;
      for (cv_qualifier const& qualifier : cv_qualifiers) {
        std::size_t const length = std::strlen(qualifier.written);
        if (end - written_begin >= length && std::memcmp(out_ + end - length, qualifier.written, length) == 0) {
          trailing = &qualifier;
          end -= length;
          break;
        }
      }
      if (trailing == nullptr) {
        return false;
      }
      if (std::memchr(in_ + group_begin, trailing->code, group_end - group_begin) != nullptr) {
        return true;
      }
    }
  }

  // Each modifier of the chain, innermost first, a cv-group as one.
  void add_chain_candidates(std::size_t chain_begin, std::size_t chain_end) noexcept {
    std::size_t const resume = pos_;
    for (std::size_t at = chain_end; at > chain_begin;) {
      --at;
      if (is_cv_qualifier(in_[at]) && at > chain_begin && is_cv_qualifier(in_[at - 1])) {
        continue;
      }
      add_candidate(candidate_kind::type, at);
    }
    pos_ = resume;
  }

  // The parameters of a function type up to its 'E': "(int, char)".
  bool parameters() noexcept {
    append("(");
    if (peek() == 'E') {
      return fail();
    }
    if (peek() == 'v' && peek(1) == 'E') {
      pos_ += 2;
    } else if (!list([this] { return type(); })) {
      return false;
    }
    append(")");
    return !failed_;
  }

  // A type that is written around its declarator (a function, an array, a
  // member function pointer) cannot be written as another type's part
  // ("void (*)()" returned, pointed to or as an array's element): such
  // names are shown mangled.
  bool plain_type() noexcept { return type() && (!declarator_written_ || fail()); }

  // [Do] F [Y] <return type> <parameters> E, with `declarator` written
  // between the return type and the parameters ("void (*)(int)") and the
  // qualifiers in [qualifiers_begin, qualifiers_end) after them.
  template <class Declarator>
  bool function_type(Declarator declarator, std::size_t qualifiers_begin, std::size_t qualifiers_end) noexcept {
    bool const no_except = peek() == 'D' && peek(1) == 'o';
    if (no_except) {
      pos_ += 2;
    }
    if (!consume('F')) {
      return false;
    }
    if (peek() == 'Y') {
      ++pos_;
    }
    if (!plain_type()) {
      return false;
    }
    append(" ");
    if (!declarator() || !parameters()) {
      return fail();
    }
    if (no_except) {
      append(" noexcept");
    }
    modifiers(qualifiers_begin, qualifiers_end, true);
    return !failed_;
  }

  // A <dimension> _ <element type>, or A _ <element type>: "int [4]".
  template <class Declarator> bool array_type(Declarator declarator) noexcept {
    ++pos_; // 'A'
    std::size_t const dimension_begin = pos_;
    while (is_digit(peek())) {
      ++pos_;
    }
    std::size_t const dimension_end = pos_;
    if (!consume('_') || peek() == 'A' || !plain_type() || !declarator()) {
      return fail();
    }
    append(" [");
    append(in_ + dimension_begin, dimension_end - dimension_begin);
    append("]");
    return !failed_;
  }

  static bool is_function_start(char const* at) noexcept { return at[0] == 'F' || (at[0] == 'D' && at[1] == 'o'); }

  // Pointers, references and cv-qualifiers on a function or an array type:
  // "void (* const&)()", "int (*) [4]"; cv-qualifiers right before a
  // function are its own ("int () const").
  bool declarator_chain(std::size_t chain_end) noexcept {
    std::size_t const chain_begin = pos_;
    bool const around_array = in_[chain_end] == 'A';
    std::size_t modifiers_end = chain_end;
    while (!around_array && modifiers_end > chain_begin && is_cv_qualifier(in_[modifiers_end - 1])) {
      --modifiers_end;
    }
    if ((modifiers_end != chain_end && modifiers_end != chain_begin) ||
        (around_array && chain_end > chain_begin && is_cv_qualifier(in_[chain_end - 1]))) {
      return fail();
    }
    pos_ = chain_end;
    auto const declarator = [&] {
      if (modifiers_end == chain_begin) {
        return true;
      }
      append(around_array ? " (" : "(");
      modifiers(chain_begin, modifiers_end);
      append(")");
      return !failed_;
    };
    bool const written = around_array ? array_type(declarator) : function_type(declarator, modifiers_end, chain_end);
    if (!written) {
      return false;
    }
    if (modifiers_end == chain_end) {
      add_candidate(candidate_kind::type, chain_end);
      add_chain_candidates(chain_begin, chain_end);
    }
    return !failed_;
  }

  // M <class type> <member type>: "int A::*", "void (A::*)(int) const".
  // `function_member` tells which.
  bool member_pointer(bool& function_member) noexcept {
    ++pos_; // 'M'
    std::size_t const class_begin = length_;
    if (!plain_type()) {
      return false;
    }
    std::size_t const class_length = length_ - class_begin;
    // The class, written first, goes after what was written since, with
    // `opening` before it and "::*" after it.
    auto const class_after = [&](char const* opening) {
      swap_written(class_begin, class_begin + class_length);
      std::size_t const class_now = length_ - class_length;
      std::size_t const opening_length = std::strlen(opening);
      append(opening);
      if (failed_) {
        return false;
      }
      std::rotate(out_ + class_now, out_ + length_ - opening_length, out_ + length_);
      append("::*");
      return !failed_;
    };
    std::size_t const member_begin = pos_;
    std::size_t qualifiers_end = pos_;
    while (is_cv_qualifier(in_[qualifiers_end])) {
      ++qualifiers_end;
    }
    function_member = is_function_start(in_ + qualifiers_end);
    if (function_member) {
      pos_ = qualifiers_end;
      if (!function_type([&] { return class_after("(") && (append(")"), !failed_); }, member_begin, qualifiers_end)) {
        return false;
      }
      add_candidate(candidate_kind::type, member_begin);
      return !failed_;
    }
    return plain_type() && class_after(" ");
  }

  bool type() noexcept {
    return nested([this] { return type_at_depth(); });
  }

  bool type_at_depth() noexcept {
    std::size_t const begin = pos_;
    char const c = peek();
    bool declarator = false;
    if (builtin_type const* builtin = find_builtin(builtin_types, c)) {
      ++pos_;
      append(builtin->name);
      declarator_written_ = false;
      return true;
    }
    switch (c) {
    case 'D':
      if (peek(1) == 'o') {
        if (!declarator_chain(pos_)) {
          return false;
        }
        declarator_written_ = true;
        return true;
      }
      if (builtin_type const* builtin = find_builtin(extended_builtin_types, peek(1))) {
        pos_ += 2;
        append(builtin->name);
        declarator_written_ = false;
        return true;
      }
      return fail();
    case 'P':
    case 'R':
    case 'O':
    case 'r':
    case 'V':
    case 'K':
      return modified_type();
    case 'F':
    case 'A':
      if (!declarator_chain(pos_)) {
        return false;
      }
      declarator_written_ = true;
      return true;
    case 'M':
      if (!member_pointer(declarator)) {
        return false;
      }
      break;
    case 'N':
      if (!nested_name(nullptr, nullptr)) {
        return false;
      }
      break;
    case 'Z':
      if (!local_name()) {
        return false;
      }
      break;
    case 'S':
      if (peek(1) == 't') {
        if (!unscoped_template_name()) {
          return false;
        }
        break;
      }
      if (is_digit(peek(1)) || is_upper(peek(1)) || peek(1) == '_') {
        if (!substitution_reference()) {
          return false;
        }
        if (peek() != 'I') {
          // declarator_written_ is the substituted type's.
          return true;
        }
        if (!template_args()) {
          return false;
        }
        break;
      }
      if (!standard_abbreviation()) {
        return false;
      }
      if (peek() != 'I') {
        declarator_written_ = false;
        return true;
      }
      if (!template_args()) {
        return false;
      }
      break;
    default:
      if (!is_digit(c) || !unscoped_template_name()) {
        return fail();
      }
      break;
    }
    add_candidate(candidate_kind::type, begin);
    declarator_written_ = declarator;
    return !failed_;
  }

  // Pointers, references and cv-qualifiers: on a function or an array
  // type around its declarator, else after the type ("char const*").
  bool modified_type() noexcept {
    std::size_t const begin = pos_;
    std::size_t chain_end = pos_;
    while (is_pointer_or_reference(in_[chain_end]) || is_cv_qualifier(in_[chain_end])) {
      ++chain_end;
    }
    if (collapses(in_ + begin, chain_end - begin)) {
      return fail();
    }
    if (in_[chain_end] == 'A' || is_function_start(in_ + chain_end)) {
      if (!declarator_chain(chain_end)) {
        return false;
      }
      declarator_written_ = true;
      return true;
    }
    std::size_t modifier_end = begin + 1;
    if (is_cv_qualifier(in_[begin])) {
      while (is_cv_qualifier(in_[modifier_end])) {
        ++modifier_end;
      }
    }
    pos_ = modifier_end;
    std::size_t const written_begin = length_;
    if (!plain_type()) {
      return false;
    }
    if ((is_reference(in_[begin]) && last_char() == '&') || requalifies(written_begin, begin, modifier_end)) {
      return fail();
    }
    modifiers(begin, modifier_end);
    add_candidate(candidate_kind::type, begin);
    declarator_written_ = false;
    return !failed_;
  }

  // Z <function name> [<parameters>] E <entity> [<discriminator>]: a class
  // defined inside a function, "ns::f(int)::Local".
  bool local_name() noexcept {
    return nested([this] { return local_name_at_depth(); });
  }

  bool local_name_at_depth() noexcept {
    ++pos_; // 'Z'
    std::size_t qualifiers_begin = 0;
    std::size_t qualifiers_end = 0;
    if (peek() == 'Z') {
      if (!local_name()) {
        return false;
      }
    } else if (peek() == 'N') {
      if (!nested_name(&qualifiers_begin, &qualifiers_end)) {
        return false;
      }
    } else if (!unscoped_template_name()) {
      return false;
    }
    if (peek() == 'E') {
      ++pos_;
    } else {
      if (last_char() == '>') {
        // A function template's return type, which is not written here.
        std::size_t const return_begin = length_;
        if (!plain_type()) {
          return false;
        }
        length_ = return_begin;
      }
      if (!parameters()) {
        return false;
      }
      modifiers(qualifiers_begin, qualifiers_end, true);
    }
    append("::");
    if (peek() == 's') {
      ++pos_;
      append("string literal");
    } else if (peek() == 'N') {
      if (!nested_name(nullptr, nullptr)) {
        return false;
      }
    } else if (!unscoped_template_name()) {
      return false;
    }
    // _ <digit>, or __ <number> _ from the eleventh on.
    if (peek() == '_') {
      ++pos_;
      if (peek() == '_') {
        ++pos_;
        std::size_t discriminator = 0;
        if (!number(discriminator) || discriminator < 10 || !consume('_')) {
          return fail();
        }
      } else if (is_digit(peek())) {
        ++pos_;
      } else {
        return fail();
      }
    }
    return !failed_;
  }
};
// NOLINTEND(misc-no-recursion)

} // namespace

bool demangle_type_name(char const* mangled, char* readable, std::size_t capacity) noexcept {
  return mangled != nullptr && readable != nullptr && demangler(mangled, readable, capacity).run();
}

} // namespace qelcppterminatehandler::detail
