// A small program of the kind a fleet runs, built at -O0 and at -O2: it
// throws from one of a few sites, chosen by its first argument, with the
// throw site's backtrace registered as the report callback.
//   slot N        store::read_slot: std::vector::at past the end (N > 2)
//   empty N       store::read_slot: the slot is empty (a second bug there)
//   compare       release::operator<, called by std::sort
//   terminate     std::terminate() with no exception
//   message TEXT [CLASSIFIER]
//                 std::runtime_error with TEXT as what(), inside a guard
//                 labelled CLASSIFIER
#include <qelcppterminatehandler.hpp>
#include <qelcppterminatehandler_backtrace.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace store {

std::string const& read_slot(std::vector<std::string> const& slots, std::size_t index) {
  std::string const& slot = slots.at(index);
  if (slot.empty()) {
    throw std::runtime_error("slot " + std::to_string(index) + " is empty");
  }
  return slot;
}

} // namespace store

namespace release {

struct version {
  std::string product;
  int number;
};

bool operator<(version const& a, version const& b) {
  if (a.product != b.product) {
    throw std::logic_error("versions of " + a.product + " and " + b.product + " compared");
  }
  return a.number < b.number;
}

version newest(std::vector<version> versions) {
  std::sort(versions.begin(), versions.end());
  return versions.back();
}

} // namespace release

namespace {

[[noreturn]] void fail_with(char const* text, char const* classifier) {
  qelcppterminatehandler::error_classifier_guard const guard(classifier);
  throw std::runtime_error(text);
}

} // namespace

int main(int argc, char** argv) {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  qelcppterminatehandler::register_callback(qelcppterminatehandler::print_backtrace);
  std::string const how = argc > 1 ? argv[1] : "";
  std::size_t const index = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::vector<std::string> const slots{"alpha", "", "gamma"};
  if (how == "slot" || how == "empty") {
    std::printf("%s\n", store::read_slot(slots, index).c_str());
  } else if (how == "compare") {
    std::printf("%d\n", release::newest({{"app", 2}, {"app", 1}, {"tool", 3}}).number);
  } else if (how == "terminate") {
    std::terminate();
  } else if (how == "message" && argc > 2) {
    fail_with(argv[2], argc > 3 ? argv[3] : "");
  }
  return 2;
}
