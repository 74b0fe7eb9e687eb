// The guard pairs that the benchmarks measure, beside their baseline: a
// thread_local std::string of the benchmark program assigned and cleared
// with the same label. Each label is read through a volatile pointer, so
// that neither side folds its length at compile time.
#ifndef QELCPPTERMINATEHANDLER_BENCH_GUARD_PAIRS_HPP
#define QELCPPTERMINATEHANDLER_BENCH_GUARD_PAIRS_HPP

#include <string>

namespace guard_pairs {

struct pair_functions {
  char const* name;
  void (*guard)();
  void (*baseline)();
};

// 15-byte and 40-byte labels as char const*, and a 40-byte std::string.
extern pair_functions const label_15;
extern pair_functions const label_40;
extern pair_functions const std_string_40;
extern pair_functions const* const all[3];

} // namespace guard_pairs

#endif
