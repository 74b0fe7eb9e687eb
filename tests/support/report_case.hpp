// A table row of the end-to-end report tests: what runs in the sandbox and
// the exact report that it must leave, and where.
#ifndef QELCPPTERMINATEHANDLER_TESTS_REPORT_CASE_HPP
#define QELCPPTERMINATEHANDLER_TESTS_REPORT_CASE_HPP

#include "sandbox.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

enum class outputs {
  console_and_crash_log,
  console_only,
  standard_error_and_crash_log,
  standard_error_only,
  crash_log_only,
};

struct report_case {
  char const* name;
  std::function<void()> body;
  std::string report;
  outputs where = outputs::console_and_crash_log;
  sandbox::options how = {};
};

inline void PrintTo(report_case const& c, std::ostream* out) { *out << c.name; }

inline std::string case_name(::testing::TestParamInfo<report_case> const& info) { return info.param.name; }

class TerminateReport : public ::testing::TestWithParam<report_case> {};

// Compares what an output received with what it must hold; a long text
// that differs is shown by its length and the bytes around the first
// difference rather than whole.
inline ::testing::AssertionResult same_bytes(char const* output, std::string const& seen, std::string const& expected) {
  if (seen == expected) {
    return ::testing::AssertionSuccess();
  }
  constexpr std::size_t shown_whole = 4096;
  constexpr std::size_t context = 40;
  auto failure = ::testing::AssertionFailure() << output << " differs: ";
  if (seen.size() <= shown_whole && expected.size() <= shown_whole) {
    return failure << "received [" << seen << "], expected [" << expected << "]";
  }
  std::size_t at = 0;
  while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) {
    ++at;
  }
  std::size_t const from = at > context ? at - context : 0;
  return failure << "received " << seen.size() << " bytes, expected " << expected.size() << "; from byte " << from
                 << " received [" << seen.substr(from, 2 * context) << "], expected ["
                 << expected.substr(from, 2 * context) << "]";
}

inline std::string report_of(std::string const& type, std::string const& what, std::string const& classifier = "") {
  std::string report = "terminate called after throwing an instance of '" + type + "'\n";
  report += "  what(): " + what + "\n";
  if (!classifier.empty()) {
    report += "  error_classifier: " + classifier + "\n";
  }
  return report;
}

// Installs the handler and lets a std::runtime_error escape.
[[noreturn]] inline void throw_uncaught(std::string const& what) {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  throw std::runtime_error(what);
}

[[noreturn]] inline void throw_disk_full() { throw_uncaught("disk full"); }

inline std::string const disk_full_report = report_of("std::runtime_error", "disk full");

#endif
