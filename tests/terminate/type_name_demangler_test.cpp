// The crash report's type line comes from the library's own demangler,
// which uses no heap: for the types that programs throw it must write
// exactly what the C++ runtime's demangler writes, and where it cannot it
// must say so (the report then shows the mangled name), never write
// something else.
#include "type_name_demangler.hpp"

#include <gtest/gtest.h>

#include <any>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ios>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <cxxabi.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

// Types of a program's own, as exceptions have them.
namespace app {
struct error {};
namespace io {
// Two namespaces deep, so the mangled name is nested: N3app2io7timeoutE must read
// app::io::timeout. Each number is the length of the component after it.
struct timeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};
} // namespace io
// Carries one type as a template argument. typeid drops a reference and the outermost const from
// its operand, so typeid(int const&) is that of int; as failure<int const&> the qualifiers stay in
// the name and get tested.
template <class T> struct failure {};
// A negative argument is mangled with an n in place of the minus sign: sized<char, -1> holds
// Lin1E, which must come out as -1.
template <class T, int N> struct sized {};
template <bool B> struct flag {};
// The literal's type changes its spelling: the runtime writes an int as 7, a long as 7l and an
// unsigned as 7u. That is why long and unsigned have templates of their own besides the int in
// sized.
template <long N> struct wide {};
template <unsigned N> struct count {};
// A character argument is mangled by its code, so 'A' is Lc65E and is written (char)65, not as a
// letter.
template <char C> struct letter {};
// A parameter pack is mangled between J and E even when it is empty. The separators need care
// then: an empty pack must add neither a comma nor a space.
template <class... T> struct several {};
enum class code { bad };
// An enumerator is mangled as its enum's type and its number, so coded<code::bad> must be written
// with (app::code)0, without the name bad.
template <code C> struct coded {};
// Supplies a class nested in a class and the member pointer types. constant_method is there for
// its const, which belongs to the function type and is written after the parameter list.
struct holder {
  struct inner {};
  int member;
  void method(int) {}
  int constant_method() const { return member; }
};
// An inline namespace can be left out in source code but stays in the mangled name: app::versioned
// must be written app::v2::versioned.
inline namespace v2 {
struct versioned {};
} // namespace v2
// The tag becomes part of the mangled name as a B component after the class's own name, and is
// written as [abi:tagged].
struct [[gnu::abi_tag("tagged")]] tagged{};
template <class T> struct box {};
// Puts a pack after an ordinary argument. In firstrest<box<int>> the pack is empty but still
// present as JE, directly after an argument that itself ends in a closing bracket, so the spacing
// of the brackets depends on handling both.
template <class First, class... Rest> struct firstrest {};
// The local classes of the two load overloads have the same name and enclosing function name; the
// qualifiers of the function are what tells them apart. They stand right after the N, as in ZNKR
// for const& and ZNO for &&.
struct config {
  std::type_info const& load() const& {
    struct parse_error {};
    return typeid(parse_error);
  }
  std::type_info const& load() && {
    struct parse_error {};
    return typeid(parse_error);
  }
  std::type_info const& reload() const volatile&& {
    struct parse_error {};
    return typeid(parse_error);
  }
};
} // namespace app

namespace {

using qelcppterminatehandler::detail::demangle_type_name;
using qelcppterminatehandler::detail::readable_type_name_capacity;

namespace {
struct hidden {};
} // namespace

// The reference may leave the function, and so may the ones returned below, because type_info
// objects last until the program ends.
std::type_info const& local_type() {
  struct local {};
  return typeid(local);
}

// The parameters are unused but belong to the name: a local class is written with its function's
// parameter list, here (int, char const*).
std::type_info const& local_type_in(int, char const*) {
  struct local {};
  return typeid(local);
}

// The mangled name of a template function also carries its return type, ahead of the parameters.
// In Z1fIiEvvE1L the first v is the return type and the second the empty parameter list, so a
// demangler must not take both for parameters.
template <class T> std::type_info const& local_type_of_template() {
  struct local {};
  return typeid(local);
}

// Gives a local name within a local name: deep is local to outer::inner, and outer is local to
// this function. The mangled name therefore begins with two Zs, each with its own closing E.
std::type_info const& local_type_in_member() {
  struct outer {
    static std::type_info const& inner() {
      struct deep {};
      return typeid(deep);
    }
  };
  return outer::inner();
}

// Local classes of member functions with cv- and ref-qualifiers.
std::vector<std::type_info const*> local_types_in_qualified_members() {
  app::config settings;
  // The value category chooses the overload: as_const selects load() const&, the temporary selects
  // load() &&, and the cast is needed to reach reload() const volatile&&. The pointers stay valid
  // after settings and the temporary are gone, as they point to type_info objects.
  return {&std::as_const(settings).load(), &app::config{}.load(),
          &static_cast<app::config const volatile&&>(settings).reload()};
}

std::type_info const& lambda_type() {
  auto lambda = [] {};
  return typeid(lambda);
}

// Pairs a type with its source spelling, which goes into the failure message so that a mismatch
// can be found in the table without reading the mangled name.
struct named_type {
  char const* what;
  std::type_info const& type;
};

// Variadic because the preprocessor splits arguments at commas that are not in parentheses:
// std::pair<int, int> arrives as two arguments, and __VA_ARGS__ joins them again for both the text
// and the typeid.
#define TYPE(...)                                                                                                      \
  named_type { #__VA_ARGS__, typeid(__VA_ARGS__) }

// Each row must be demangled by the library if the runtime can do it; a refusal fails the test.
// Types whose references or outermost const matter have to be wrapped in a template such as
// app::failure, since typeid would strip them.
std::vector<named_type> const thrown_types = {
    // What the standard library throws.
    TYPE(std::exception),
    TYPE(std::runtime_error),
    TYPE(std::logic_error),
    TYPE(std::out_of_range),
    TYPE(std::invalid_argument),
    TYPE(std::length_error),
    TYPE(std::domain_error),
    TYPE(std::range_error),
    TYPE(std::overflow_error),
    TYPE(std::underflow_error),
    TYPE(std::bad_alloc),
    TYPE(std::bad_array_new_length),
    TYPE(std::bad_cast),
    TYPE(std::bad_typeid),
    TYPE(std::bad_function_call),
    TYPE(std::bad_weak_ptr),
    TYPE(std::bad_optional_access),
    TYPE(std::bad_variant_access),
    TYPE(std::bad_any_cast),
    TYPE(std::system_error),
    TYPE(std::ios_base::failure),
    TYPE(std::future_error),
    TYPE(std::regex_error),
    TYPE(std::filesystem::filesystem_error),
    TYPE(std::bad_exception),
    TYPE(std::nested_exception),
    TYPE(std::error_code),
    TYPE(std::exception_ptr),
    // Builtin types, pointers, references and qualifiers.
    TYPE(int),
    TYPE(unsigned),
    TYPE(long),
    TYPE(unsigned long),
    TYPE(long long),
    TYPE(unsigned long long),
    TYPE(short),
    TYPE(unsigned short),
    TYPE(char),
    TYPE(signed char),
    TYPE(unsigned char),
    TYPE(wchar_t),
    TYPE(char16_t),
    TYPE(char32_t),
    TYPE(bool),
    TYPE(float),
    TYPE(double),
    TYPE(long double),
    TYPE(void),
    TYPE(std::nullptr_t),
    TYPE(char const*),
    TYPE(char*),
    TYPE(wchar_t const*),
    TYPE(int**),
    TYPE(int const* const*),
    TYPE(int volatile*),
    TYPE(int const volatile*),
    TYPE(void*),
    TYPE(void const*),
    TYPE(std::exception*),
    TYPE(std::runtime_error const*),
    TYPE(app::error*),
    TYPE(std::size_t),
    TYPE(std::int64_t),
    TYPE(std::uint8_t),
    // Strings, streams and the standard abbreviations.
    TYPE(std::string),
    TYPE(std::wstring),
    TYPE(std::u16string),
    TYPE(std::string_view),
    TYPE(std::string*),
    TYPE(std::string const*),
    TYPE(std::allocator<char>),
    TYPE(std::char_traits<char>),
    TYPE(std::istream),
    TYPE(std::ostream),
    TYPE(std::iostream),
    TYPE(std::istream*),
    TYPE(std::ostream*),
    // Templates and substitutions.
    TYPE(std::vector<int>),
    TYPE(std::vector<std::string>),
    TYPE(std::vector<std::vector<int>>),
    TYPE(std::map<std::string, int>),
    TYPE(std::map<std::string, std::vector<std::string>>),
    TYPE(std::unordered_map<std::string, std::string>),
    TYPE(std::pair<int, int>),
    TYPE(std::pair<int const, int>),
    TYPE(std::pair<std::string, std::string>),
    TYPE(std::tuple<>),
    TYPE(std::tuple<int>),
    TYPE(std::tuple<int, char, std::string>),
    TYPE(std::unique_ptr<int>),
    TYPE(std::shared_ptr<app::error>),
    TYPE(std::unique_ptr<std::runtime_error>),
    TYPE(std::optional<std::string>),
    TYPE(std::variant<int, std::string>),
    TYPE(std::array<int, 4>),
    TYPE(std::array<std::string, 16>),
    TYPE(std::chrono::seconds),
    TYPE(std::chrono::duration<long, std::ratio<1, 1000>>),
    TYPE(std::function<void(int)>),
    TYPE(std::function<int(std::string const&, char)>),
    TYPE(std::function<void()>),
    TYPE(std::vector<int>::iterator),
    TYPE(std::map<int, int>::const_iterator),
    // A program's own types.
    TYPE(app::error),
    TYPE(app::io::timeout),
    TYPE(app::failure<int>),
    TYPE(app::failure<app::error>),
    TYPE(app::failure<app::failure<int>>),
    TYPE(app::failure<app::io::timeout>),
    TYPE(app::failure<std::string>),
    TYPE(app::sized<int, 4>),
    TYPE(app::sized<char, -1>),
    TYPE(app::sized<int, 0>),
    TYPE(app::flag<true>),
    TYPE(app::flag<false>),
    TYPE(app::wide<-7>),
    TYPE(app::wide<1234567>),
    TYPE(app::count<3>),
    TYPE(app::letter<'A'>),
    TYPE(app::several<>),
    TYPE(app::several<int>),
    TYPE(app::several<int, app::error, std::string>),
    TYPE(app::several<app::box<int>>),
    TYPE(app::firstrest<app::box<int>>),
    TYPE(app::firstrest<app::box<int>, app::box<char>>),
    TYPE(app::firstrest<app::firstrest<app::box<int>>>),
    TYPE(app::firstrest<int, app::several<>>),
    TYPE(std::tuple<std::vector<int>>),
    TYPE(app::coded<app::code::bad>),
    TYPE(app::code),
    TYPE(app::holder::inner),
    TYPE(app::versioned),
    TYPE(app::tagged),
    TYPE(hidden),
    TYPE(app::failure<hidden>),
    TYPE(app::failure<int const>),
    TYPE(app::failure<int const*>),
    TYPE(app::failure<int&>),
    TYPE(app::failure<int&&>),
    TYPE(app::failure<int const&>),
    TYPE(app::failure<int[4]>),
    TYPE(app::failure<int[]>),
    TYPE(app::failure<int (*)[4]>),
    TYPE(app::failure<int (&)[4]>),
    // Function and member pointer types.
    TYPE(void (*)()),
    TYPE(void (*)(int, char)),
    TYPE(int (*)(std::string const&)),
    TYPE(void (*)(char, int)),
    TYPE(int (*)() noexcept),
    TYPE(void (**)()),
    TYPE(void (*const*)()),
    TYPE(app::failure<void (&)(int)>),
    TYPE(app::failure<void(int)>),
    TYPE(void (*)(void (*)(int))),
    TYPE(char const* (*)(char const*)),
    TYPE(int app::holder::*),
    TYPE(decltype(&app::holder::method)),
    TYPE(decltype(&app::holder::constant_method)),
    TYPE(app::failure<int app::holder::*>),
    TYPE(std::pair<void (*)(), void (*)()>),
    TYPE(std::vector<void (*)(int)>),
};

// Names that no type_info of this build has: other targets' and other
// compilers', and names that are not well formed, which both demangle
// alike or neither does.
std::vector<char const*> const mangled_names = {
    "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    "Ss",
    "Sa",
    "SaIcE",
    "St9bad_alloc",
    "PKc",
    "PFvvE",
    "PFviE",
    "RFvvE",
    "PPFvvE",
    "KPFvvE",
    "RKPFvvE",
    "PA10_i",
    "RA3_c",
    "A5_i",
    "M1AFvvE",
    "M1Ai",
    "PM1Ai",
    "N1a1b1cE",
    "N1aIiE1bE",
    "N1a1bIiEE",
    "St6vectorIiSaIiEE",
    "St6vectorIS_IiSaIiEESaIS1_EE",
    "N1A1BIS_EE",
    "N1A1BIS0_EE",
    "1AIS_E",
    "1AIiS_E",
    "N12_GLOBAL__N_15localE",
    "Z4mainE5local",
    "Z4mainE5local_0",
    "Z4mainE5local__12_",
    "ZN1a1fEvE1L",
    "ZNK1a1fEvE1L",
    "ZNKR3app6config4loadEvE11parse_error",
    "ZNKO1a1fEvE1L",
    "ZNVKR1a1fEvE1L",
    "ZNKVR1a1fEvE1L",
    "Z1fIiEvvE1L",
    "Z1fiPKcE1L",
    "Zv",
    "N1aB3cxx1E",
    "1aB3tagB4tag2",
    "DoFvvE",
    "PDoFvvE",
    "MN1AEKDoFivE",
    "MN1AEKFivE",
    "M1AKFvvE",
    "MN1AEVKFivE",
    "FviE",
    "FivE",
    "FPivE",
    "1AILi5EE",
    "1AILin5EE",
    "1AILj5EE",
    "1AILl5EE",
    "1AILm5EE",
    "1AILx5EE",
    "1AILy5EE",
    "1AILb0EE",
    "1AILb1EE",
    "1AILb2EE",
    "1AILc65EE",
    "1AILa1EE",
    "1AILs1EE",
    "1AIL1E5EE",
    "1AIJEE",
    "1AIJiEE",
    "1AIJicEE",
    "1AIiJEE",
    "1AIJEiE",
    "1AIiJEcE",
    "9firstrestI3boxIiEJEE",
    "9firstrestI3boxIiEE",
    "1AI3boxIiEJEJEE",
    "1AIiJ3boxIiEEJEE",
    "1AIJ3boxIiEJEEE",
    "1AIJ3boxIiEEE",
    "1AIJE3boxIiEE",
    "1AI3boxIiEJEiE",
    "Dn",
    "Di",
    "Ds",
    "Du",
    "n",
    "o",
    "g",
    "z",
    "VKi",
    "rPi",
    "PVKi",
    "KVi",
    "1AIKiE",
    "1AIVKiE",
    "1AIRKiE",
    "1AIPVKiE",
    "1AISt4pairIiiEE",
    "St4pairIKiiE",
    // Beyond the library's demangler: both may write them, the library
    // shows them mangled.
    "Ut_",
    "1AIXadL_Z1fvEEE",
    "1AILf3f800000EE",
    "T_",
    "Dp1A",
    "KFvvE",
    "FvvRE",
    "1AIXplLi1ELi2EEE",
    "PFPFvvEvE",
    "A2_A3_i",
    "1AILZ1fvEEE",
    "U3fooi",
    "Cd",
    "Gd",
    "_Z1fv",
    "RRi",
    "ORi",
    "ROVi",
    "RRFvvE",
    "PRRFvvE",
    "1AIRiRS0_E",
    "KKi",
    "VKVi",
    "KVKi",
    "rKrVi",
    "1AIKiKS0_E",
    "1AIVKiKS0_E",
    "MRrVKvKS_",
    // Not well formed.
    "",
    "N",
    "NE",
    "N1aE1",
    "1",
    "0a",
    "5abc",
    "S_",
    "S0_",
    "SaI",
    "1AI",
    "1AIiE1",
    "P",
    "R",
    "PK",
    "F",
    "FvE",
    "Fv",
    "A",
    "A10",
    "A10_",
    "M1A",
    "Z4main",
    "Z4mainE",
    "IiE",
    "E",
    "1aB",
    "1aB0",
    "N1aIE",
    "L",
    "1AILE",
    "1AILiE",
    "1AILi5",
    "x1",
    "St",
    "Sx",
    "N1a1bEE",
    "99999999999999999999a",
    "1AIJ",
    "NKiE",
    "ZNRK1a1fEvE1L",
    "ZNrVKO1a1fEvE1L",
    "ZNRR1a1fEvE1L",
    "ZNOK1a1fEvE1L",
    "Z1aiE1b__9_",
    "Z1aiE1b__01_",
    "Z1aiEs__1_",
};

// The flag, not the text, tells the caller whether the name was accepted, as a rejected name gives
// an empty string. The runtime allocates its result with malloc, so it is copied first and then
// released with free, which accepts the null pointer of a failure.
std::string runtime_demangled(char const* mangled, bool& demangled) {
  int status = -1;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  demangled = status == 0;
  std::string text = demangled ? readable : "";
  std::free(readable);
  return text;
}

// The library's result against the runtime's: the same text, or no text
// from the library.
void expect_as_the_runtime_writes(char const* mangled, char const* what, bool must_demangle) {
  char readable[readable_type_name_capacity];
  // The library gets the buffer size that its own header names, so a refusal for want of space
  // here reflects that capacity and not a choice of the test.
  bool const ours = demangle_type_name(mangled, readable, sizeof readable);
  bool theirs = false;
  std::string const expected = runtime_demangled(mangled, theirs);
  // Text from the library needs the runtime's agreement on both points: that the name is valid and
  // what it says. If the library refuses, must_demangle decides. With it set, the refusal passes
  // just when the runtime refuses too, which is how malformed names pass; without it, any refusal
  // is accepted.
  if (ours) {
    EXPECT_TRUE(theirs) << what << ": [" << mangled << "] written as [" << readable << "], the runtime rejects it";
    EXPECT_EQ(std::string(readable), expected) << what << ": [" << mangled << "]";
  } else if (must_demangle) {
    EXPECT_FALSE(theirs) << what << ": [" << mangled << "] not demangled, the runtime writes [" << expected << "]";
  }
}

TEST(TypeNameDemangler, WritesWhatTheRuntimeWritesForThrownTypes) {
  for (named_type const& type : thrown_types) {
    char const* mangled = type.type.name();
    // A leading '*' is a mark that GCC puts before the names of types with internal linkage, such
    // as hidden. It is no part of the mangling, so both demanglers are given what follows it.
    expect_as_the_runtime_writes(*mangled == '*' ? mangled + 1 : mangled, type.what, true);
  }
}

TEST(TypeNameDemangler, WritesWhatTheRuntimeWritesForLocalTypes) {
  std::vector<std::type_info const*> local_types = local_types_in_qualified_members();
  // The template is instantiated with a builtin and with a class type, so that the enclosing
  // function's own argument list varies as well.
  for (std::type_info const* type : {&local_type(), &local_type_in(0, nullptr), &local_type_of_template<int>(),
                                     &local_type_of_template<app::error>(), &local_type_in_member()}) {
    local_types.push_back(type);
  }
  for (std::type_info const* type : local_types) {
    expect_as_the_runtime_writes(type->name(), "a local class", true);
  }
  // A lambda's closure type is shown mangled.
  expect_as_the_runtime_writes(lambda_type().name(), "a lambda", false);
}

TEST(TypeNameDemangler, WritesWhatTheRuntimeWritesOrNothingForOtherNames) {
  // Tells which group of mangled_names the loop has reached: 0 for names both can handle, 1 from
  // "Ut_" on, 2 from the empty string on. The groups depend on the order of the table, so those
  // two entries must stay first in their groups, and a new name must be added inside the group it
  // belongs to.
  std::size_t beyond = 0;
  for (char const* name : mangled_names) {
    if (std::string_view(name) == "Ut_") {
      beyond = 1;
    }
    if (std::string_view(name) == "") {
      beyond = 2;
    }
    // Only group 1 lets the library refuse a name that the runtime writes. Malformed names in
    // group 2 are held to the strict rule again: a refusal is fine there as long as the runtime
    // refuses as well.
    expect_as_the_runtime_writes(name, beyond == 1 ? "beyond the library" : "a mangled name", beyond != 1);
  }
}

TEST(TypeNameDemangler, NameThatDoesNotFitIsNotWrittenInPart) {
  // 200 nested components of nine letters: 2,002 mangled characters that would read as 200 * 9
  // letters and 199 * 2 colons, 2,198 characters in all.
  std::string const name = "N" + [] {
    std::string components;
    for (int i = 0; i < 200; ++i) {
      components += "9component";
    }
    return components;
  }() + "E";
  char readable[readable_type_name_capacity];
  EXPECT_FALSE(demangle_type_name(name.c_str(), readable, sizeof readable));
  // std::runtime_error takes 18 characters and a terminating null, so it cannot fit in 8 bytes,
  // though its beginning could.
  char small[8];
  EXPECT_FALSE(demangle_type_name("St13runtime_error", small, sizeof small));
  // With a capacity of zero there is no room even for the terminating null, so the call must
  // refuse.
  ASSERT_TRUE(demangle_type_name("St9bad_alloc", small + 0, 0) == false);
  // The boundary case: 14 characters and the null make 15 bytes, the smallest buffer that can hold
  // the name. An off-by-one in the size check would refuse it or write past the end.
  char exact[sizeof "std::bad_alloc"];
  ASSERT_TRUE(demangle_type_name("St9bad_alloc", exact, sizeof exact));
  EXPECT_STREQ(exact, "std::bad_alloc");
}

TEST(TypeNameDemangler, DeepNestingIsRefusedNotFollowed) {
  // A well-formed name, a pointer to a pointer and so on down to int. Following one level per P by
  // recursion would take 100,000 nested calls, so the refusal has to come before the stack runs
  // out.
  std::string deep;
  for (int i = 0; i < 100000; ++i) {
    deep += "P";
  }
  deep += "i";
  char readable[readable_type_name_capacity];
  EXPECT_FALSE(demangle_type_name(deep.c_str(), readable, sizeof readable));
  std::string templates;
  // The same for nesting through template arguments, A<A<...int...>>. The closing Es balance the
  // opening Is, so the name is refused for its depth or length and not for being malformed.
  for (int i = 0; i < 10000; ++i) {
    templates += "1AI";
  }
  templates += "i";
  for (int i = 0; i < 10000; ++i) {
    templates += "E";
  }
  EXPECT_FALSE(demangle_type_name(templates.c_str(), readable, sizeof readable));
}

std::string repeated(char const* text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// Names nested through local names and packs as deep as a name of the
// type line's length can nest them (shown mangled, or as the runtime writes
// them), and names at the depth that thrown types reach or at the bound
// (written as the runtime writes them).
struct crafted_name {
  char const* what;
  std::string mangled;
  // True if the library has to write the name. False leaves it the choice, but text that it does
  // write must still equal the runtime's.
  bool written;
};

// The repeat counts have to balance or a name would be malformed. Each Z needs one E: with 8 Zs,
// "4mainE" supplies one and the seven "1aE" the rest, and the final "1a" is the outermost class.
// With two levels it is ZZ4mainE1aE1a, which reads main::a::a. In the literals row each template
// is the type of a literal in the next one, hence a 0 and two Es for each level.
std::vector<crafted_name> const crafted_names = {
    {"local names, 2,005 characters", repeated("Z", 500) + "4mainE" + repeated("1aE", 499) + "1a", false},
    {"packs, 2,005 characters", "1AI" + repeated("J", 1000) + "i" + repeated("E", 1000) + "E", false},
    {"local names of string literals", repeated("Z", 666) + "4mainE" + repeated("sE", 665) + "s", false},
    {"packs in templates", repeated("1AIJ", 400) + "i" + repeated("EE", 400), false},
    {"local names in templates", repeated("Z1fI", 250) + "i" + repeated("EvvE1a", 250), false},
    {"local names, shallow", repeated("Z", 8) + "4mainE" + repeated("1aE", 7) + "1a", true},
    {"packs, shallow", "1AI" + repeated("J", 8) + "i" + repeated("E", 8) + "E", true},
    {"local names in templates, shallow", repeated("Z1fI", 8) + "i" + repeated("EvvE1a", 8), true},
    {"templates at the bound", repeated("1AI", 63) + "i" + repeated("E", 63), true},
    {"literals at the bound", repeated("1AIL", 63) + "i" + repeated("0EE", 63), true},
};

constexpr std::size_t small_stack = 64 * 1024;

// One job and its result. The output buffer lives here, on the caller's ordinary stack, so that it
// takes nothing from the small stack.
struct demangling {
  char const* mangled;
  bool demangled;
  char readable[readable_type_name_capacity];
};

// Hands the job to demangle_current, which takes no parameters because makecontext passes
// arguments only as ints, too narrow for a pointer on 64-bit targets. It must be set before the
// switch of stacks.
demangling* current_demangling = nullptr;

void demangle_current() {
  current_demangling->demangled = demangle_type_name(current_demangling->mangled, current_demangling->readable,
                                                     sizeof current_demangling->readable);
}

// Runs the demangler on a stack of 64 KiB with an inaccessible page below
// it, as a small thread has (the target's threads cannot be made that
// small: a context of its own stands in for one). False where it could
// not be run.
bool demangle_on_small_stack(demangling& job) {
  long const page = sysconf(_SC_PAGESIZE);
  // One page more than the stack itself: the lowest page loses its access rights, and as the stack
  // grows downwards, an overflow faults there instead of silently overwriting other memory. The
  // mapping is not released, since the child that calls this exits soon after.
  void* const mapping = mmap(nullptr, small_stack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) {
    return false;
  }
  ucontext_t caller;
  ucontext_t demangler;
  // makecontext requires a context that getcontext has filled in. The other one, caller, needs no
  // such call: swapcontext saves the running state into it.
  if (getcontext(&demangler) != 0) {
    return false;
  }
  // ss_sp is the lowest usable address, not the top of the stack, so it starts right above the
  // inaccessible page.
  demangler.uc_stack.ss_sp = static_cast<char*>(mapping) + page;
  demangler.uc_stack.ss_size = small_stack;
  // When demangle_current returns, execution continues in the linked context, that is, after the
  // swapcontext call below. With a null link the thread would end there instead.
  demangler.uc_link = &caller;
  current_demangling = &job;
  makecontext(&demangler, demangle_current, 0);
  // Zero is seen here once the demangler has finished and control has come back; a switch that
  // fails returns -1 straight away.
  return swapcontext(&caller, &demangler) == 0;
}

// On the small stack, in a child (a stack overflow kills the child, not
// the test).
TEST(TypeNameDemangler, CraftedNestingFitsASmallStack) {
  for (crafted_name const& name : crafted_names) {
    bool theirs = false;
    // Worked out in the parent and on its full stack, so that the small stack measures the
    // library's demangler alone. The child gets its copy through fork.
    std::string const expected = runtime_demangled(name.mangled.c_str(), theirs);
    pid_t const child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      demangling job{name.mangled.c_str(), false, {}};
      bool const ran = demangle_on_small_stack(job);
      // Text from the library must match what the runtime wrote; no text is acceptable only for a
      // name not marked as written.
      bool const as_the_runtime = job.demangled ? theirs && expected == job.readable : !name.written;
      // 0 is a pass, 1 a wrong result and 2 a demangler that could not be started. _exit skips the
      // exit handlers and the flushing of stdio buffers copied from the parent, which could
      // otherwise print the test's output twice.
      _exit(!ran ? 2 : as_the_runtime ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An overflow of the small stack shows up as death by a signal, which has no exit status. Both
    // cases are therefore told apart before the number is read, and the loop goes on to the next
    // name.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name.what << ": " << (WIFSIGNALED(status) ? "killed by signal " : "exit status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

// The type names of the system's own libraries' type_info objects (one
// name for each shape of readable name): the same bytes as the runtime, or
// none.
TEST(TypeNameDemangler, WritesWhatTheRuntimeWritesOrNothingForTheSystemsTypes) {
  std::ifstream names(QEL_SYSTEM_TYPE_NAMES);
  ASSERT_TRUE(names.is_open()) << QEL_SYSTEM_TYPE_NAMES;
  std::size_t read = 0;
  std::size_t shown_mangled = 0;
  for (std::string name; std::getline(names, name);) {
    // Blank lines and lines starting with '#' are not names and do not count as read.
    if (name.empty() || name[0] == '#') {
      continue;
    }
    ++read;
    char readable[readable_type_name_capacity];
    // Counts refusals for the summary printed at the end. They do not fail the test, as the check
    // after this passes false for must_demangle.
    shown_mangled += demangle_type_name(name.c_str(), readable, sizeof readable) ? 0 : 1;
    expect_as_the_runtime_writes(name.c_str(), "a type of the system's", false);
  }
  // A list without a single name would pass the loop with nothing checked, so at least one is
  // required.
  EXPECT_GT(read, 0U);
  std::cout << read << " names, " << shown_mangled << " shown mangled\n";
}

} // namespace
