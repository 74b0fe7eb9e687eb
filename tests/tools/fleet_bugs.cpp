// A program whose bugs a fleet reports from builds made differently (g++ and
// clang, -O0 and -O2, host and MIPS): each bug is a way in which a frame's
// name differs between builds, and must sign the same in all of them.
//   lambda        a lambda that throws (out of line at -O0, inlined at -O2)
//   inlined       a function template and a static function of a named
//                 namespace, inlined at -O2 where they lose their namespace
//   clone         a function that -O2 splits into a clone (.part.N) that
//                 its original calls
//   recursion     a function that calls itself (a loop at -O2)
//   template      a member function of a class template
//   noexcept      an exception leaving a noexcept function
//   fixed         the bug that release 4.2 fixes and 4.3 brings back
#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {
namespace detail {

[[noreturn]] static void refuse(int port) { throw std::invalid_argument("port " + std::to_string(port) + " refused"); }

template <typename Handler> void invoke_handler(Handler handler, int value) {
  if (value > 1000) {
    refuse(value);
  }
  handler(value);
}

} // namespace detail

int listen_on(int port) {
  int opened = 0;
  detail::invoke_handler([&opened](int value) { opened += value; }, port);
  return opened;
}

} // namespace net

namespace parse {

// Large enough that -O2 keeps it out of line, its rare path split off.
int checked_digits(char const* text, int limit) {
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  int value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') {
      throw std::domain_error(std::string("not a digit in ") + text);
    }
    value = value * 10 + (*text - '0');
    if (value > limit) {
      return limit;
    }
  }
  return value;
}

// Called through a pointer: -O2 keeps the function's cheap head apart,
// which calls the split part (checked_digits.part.0).
int (*volatile digits_of)(char const*, int) = checked_digits;

} // namespace parse

namespace tree {

struct node {
  int value;
  node const* child;
};

// Recursive at -O0; -O2 turns the recursion into a loop, or splits it.
int depth_of(node const* at, int limit) {
  if (at == nullptr) {
    return 0;
  }
  if (limit == 0) {
    throw std::underflow_error("tree deeper than its limit");
  }
  return 1 + depth_of(at->child, limit - 1) + at->value * 0;
}

} // namespace tree

namespace jobs {

template <typename Item> class queue {
public:
  explicit queue(std::vector<Item> items) : items_(std::move(items)) {}
  Item take(std::size_t index) {
    if (index >= items_.size()) {
      throw std::length_error("queue has " + std::to_string(items_.size()) + " items");
    }
    return items_[index];
  }

private:
  std::vector<Item> items_;
};

void write_pending(int pending) {
  if (pending > 0) {
    throw std::runtime_error("flush with work pending");
  }
}

// Through a pointer, so that no compiler sees the throw it lets out.
void (*volatile writer)(int) = write_pending;

void flush(int pending) noexcept { writer(pending); }

} // namespace jobs

namespace slots {

int read_slot(std::vector<int> const& values, std::size_t index) {
  if (values.at(index) < 0) {
    throw std::overflow_error("slot is negative");
  }
  return values[index];
}

} // namespace slots

int main(int argc, char** argv) {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(qelcppterminatehandler::print_backtrace);
  std::string const how = argc > 1 ? argv[1] : "";
  int const number = argc > 2 ? std::atoi(argv[2]) : 0;
  if (how == "lambda") {
    std::vector<int> const sizes{3, 5, number};
    auto const check = [](int size) {
      if (size > 10) {
        throw std::out_of_range("size " + std::to_string(size) + " too large");
      }
      return size;
    };
    int total = 0;
    for (int size : sizes) {
      total += check(size);
    }
    std::printf("%d\n", total);
  } else if (how == "inlined") {
    std::printf("%d\n", net::listen_on(number));
  } else if (how == "clone") {
    std::printf("%d\n", parse::digits_of(argc > 2 ? argv[2] : "", 100000));
  } else if (how == "recursion") {
    tree::node const leaf{1, nullptr};
    tree::node const middle{2, &leaf};
    tree::node const root{3, &middle};
    std::printf("%d\n", tree::depth_of(&root, number));
  } else if (how == "template") {
    jobs::queue<std::string> pending({"a", "b"});
    std::printf("%s\n", pending.take(static_cast<std::size_t>(number)).c_str());
  } else if (how == "noexcept") {
    jobs::flush(number);
  } else if (how == "fixed") {
    std::printf("%d\n", slots::read_slot({1, 2, 3}, static_cast<std::size_t>(number)));
  }
  return 2;
}
