// Guard pair (construct + destroy) against the baseline, timed with Google
// Benchmark; prints the guard/baseline ratio of each label at the end.
#include "guard_pairs.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

void run_pairs(benchmark::State& state, void (*pair)()) {
  pair(); // the first pair on a thread allocates; the loop measures the steady state
  for (auto _ : state) {
    pair();
  }
}

// Keeps each run's time per iteration, by name, for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (guard_pairs::pair_functions const* pair : guard_pairs::all) {
      auto const guard = nanoseconds_.find(std::string("guard/") + pair->name);
      auto const baseline = nanoseconds_.find(std::string("baseline/") + pair->name);
      if (guard != nanoseconds_.end() && baseline != nanoseconds_.end()) {
        std::printf("time ratio guard/baseline %-14s %.2f (%.2f ns / %.2f ns)\n", pair->name,
                    guard->second / baseline->second, guard->second, baseline->second);
      }
    }
  }

private:
  std::map<std::string, double> nanoseconds_;
};

} // namespace

int main(int argc, char** argv) {
  for (guard_pairs::pair_functions const* pair : guard_pairs::all) {
    benchmark::RegisterBenchmark((std::string("guard/") + pair->name).c_str(), run_pairs, pair->guard);
    benchmark::RegisterBenchmark((std::string("baseline/") + pair->name).c_str(), run_pairs, pair->baseline);
  }
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}
