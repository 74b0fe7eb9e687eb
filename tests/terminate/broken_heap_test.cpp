// End-to-end: the report of a process whose heap cannot be used any more,
// because it is corrupted, or because the thread that terminates holds the
// allocator's lock (a watchdog signal that calls std::terminate() while the
// thread is inside malloc). The crash path uses no heap, so each run ends
// by SIGABRT with the whole report, never in a hang. Runs many times: where
// the signal lands inside the allocator varies.
#include "report_case.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <malloc.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int runs = 20;
// A run that takes this long has hung (a normal one takes milliseconds).
constexpr int run_timeout_seconds = 10;

// Takes every chunk that the allocator keeps for this thread without
// locking (its per-thread cache): a later allocation of a small size then
// goes to the arena, under its lock.
void use_up_the_per_thread_cache() {
  constexpr std::size_t largest_cached = 2048;
  constexpr int cached_per_size = 16;
  for (std::size_t size = 8; size <= largest_cached; size += 8) {
    for (int i = 0; i < cached_per_size; ++i) {
      void* volatile kept = std::malloc(size);
      static_cast<void>(kept);
    }
  }
}

// Uses up every free chunk that the allocator could hand out without
// carving from the top of the heap, then overwrites the top chunk's size:
// the next allocation that the heap cannot serve from a free list fails
// the allocator's check, which aborts the process.
void corrupt_the_top_of_the_heap() {
  use_up_the_per_thread_cache();
  for (int i = 0; i < 1000000; ++i) {
    struct mallinfo2 const heap = ::mallinfo2();
    if (heap.fordblks <= heap.keepcost) {
      break;
    }
    void* volatile kept = std::malloc(8);
    static_cast<void>(kept);
  }
  auto* const last = static_cast<unsigned char*>(std::malloc(8));
  auto* const top_size = reinterpret_cast<std::size_t*>(last + ::malloc_usable_size(last));
  *top_size = 0x10 | 1;
}

void terminate_with_a_corrupted_heap() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  try {
    throw std::runtime_error("heap corrupted");
  } catch (std::exception const&) {
    corrupt_the_top_of_the_heap();
    std::terminate();
  }
}

// The watchdog's handler ends the process from whatever the thread was
// doing: here, allocating inside a catch block, so that the exception it
// handles is the report's.
void terminate_inside_malloc() {
  std::set_terminate(qelcppterminatehandler::terminate_handler);
  // With a second thread the allocator takes its lock on every call.
  std::thread([] {
    for (;;) {
      ::pause();
    }
  }).detach();
  struct sigaction action = {};
  action.sa_handler = [](int) { std::terminate(); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval const soon{{0, 0}, {0, 20000}};
  try {
    throw std::runtime_error("watchdog");
  } catch (std::exception const&) {
    use_up_the_per_thread_cache();
    setitimer(ITIMER_REAL, &soon, nullptr);
    // Above the per-thread cache's sizes: every call goes to the arena.
    for (std::size_t size = 4096;; size = size % 65536 + 4096) {
      void* volatile block = std::malloc(size);
      std::free(block);
    }
  }
}

struct heap_case {
  char const* name;
  std::function<void()> body;
  std::string report;
  bool runs_under_a_sanitizer;
};

class BrokenHeap : public ::testing::TestWithParam<heap_case> {};

TEST_P(BrokenHeap, EveryRunEndsBySigabrtWithTheWholeReport) {
  heap_case const& c = GetParam();
  if (QEL_SANITIZED && !c.runs_under_a_sanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator replaces the heap that the case breaks";
  }
  sandbox::options how;
  how.timeout_seconds = run_timeout_seconds;
  int whole = 0;
  double slowest = 0;
  for (int run = 0; run < runs; ++run) {
    sandbox::outcome const result = sandbox::run(how, c.body);
    SANDBOX_SKIP_IF_UNAVAILABLE(result);
    bool const ok =
        result.aborted() && result.console == c.report && result.crash_log == c.report && result.standard_error.empty();
    EXPECT_TRUE(ok) << "run " << run << ": " << result.describe_end() << " after " << result.seconds << " s; console ["
                    << result.console << "], crash log [" << result.crash_log << "], standard error ["
                    << result.standard_error << "]";
    whole += ok ? 1 : 0;
    slowest = std::max(slowest, result.seconds);
  }
  std::printf("%s: %d of %d runs whole, the slowest %.3f s\n", c.name, whole, runs, slowest);
}

INSTANTIATE_TEST_SUITE_P(Heap, BrokenHeap,
                         ::testing::Values(heap_case{"CorruptedTopChunk", terminate_with_a_corrupted_heap,
                                                     report_of("std::runtime_error", "heap corrupted"), false},
                                           heap_case{"AllocatorLockHeldByTheTerminatingThread", terminate_inside_malloc,
                                                     report_of("std::runtime_error", "watchdog"), true}),
                         [](::testing::TestParamInfo<heap_case> const& info) { return info.param.name; });

} // namespace
