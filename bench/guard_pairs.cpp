/*
 * Sets a label and empties it again, once through the library's guard and once on a plain
 * thread-local string, and tables both functions under one name for comparison.
 */
#include "guard_pairs.hpp"

#include <qelcppterminatehandler.hpp>

namespace guard_pairs {
namespace {

char const* volatile text_15 = "fifteen-bytes!!";
char const* volatile text_40 = "a label of exactly forty bytes in length";
std::string const string_40 = text_40;
std::string const* volatile string_label = &string_40;

thread_local std::string baseline_classifier;

// The parameter is a reference to the pointer variable, so the volatile read happens on each call.
template <char const* volatile& text> [[gnu::noinline]] void guard_c_string() {
  qelcppterminatehandler::error_classifier_guard guard(text);
}

template <char const* volatile& text> [[gnu::noinline]] void baseline_c_string() {
  baseline_classifier = text;
  // Clearing keeps the capacity, so later 40-byte assignments on this thread need no allocation.
  baseline_classifier.clear();
}

[[gnu::noinline]] void guard_std_string() { qelcppterminatehandler::error_classifier_guard guard(*string_label); }

[[gnu::noinline]] void baseline_std_string() {
  baseline_classifier = *string_label;
  baseline_classifier.clear();
}

} // namespace

pair_functions const label_15{"label_15", guard_c_string<text_15>, baseline_c_string<text_15>};
pair_functions const label_40{"label_40", guard_c_string<text_40>, baseline_c_string<text_40>};
pair_functions const std_string_40{"std_string_40", guard_std_string, baseline_std_string};
// The ratios are printed in this order.
pair_functions const* const all[3] = {&label_15, &label_40, &std_string_40};

} // namespace guard_pairs
