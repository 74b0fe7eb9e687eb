// A guard allocates only when its label is longer than any the thread has
// used before: emptying keeps the storage. Counted with the interposed
// allocator, so the figure is exact.
#include "interposed_allocator.hpp"

#include <qelcppterminatehandler.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using qelcppterminatehandler::error_classifier_guard;

// Runs work on a fresh thread, so that its classifier starts unborn.
template <class Work> void on_fresh_thread(Work work) { std::thread(work).join(); }

TEST(GuardAllocation, SteadyStatePairsAllocateNothing) {
  on_fresh_thread([] {
    std::string const longest(100, 'x');
    std::string const shorter(40, 'y');
    { error_classifier_guard warm_up(longest); }

    long const before = interposed_allocator::allocation_count();
    for (int i = 0; i < 1000; ++i) {
      error_classifier_guard from_string(shorter);
      error_classifier_guard from_c_string("fifteen-bytes!!");
      error_classifier_guard as_long_as_before(longest.c_str());
      error_classifier_guard nothing("");
    }
    EXPECT_EQ(interposed_allocator::allocation_count() - before, 0);
  });
}

TEST(GuardAllocation, OnlyALongerLabelAllocatesAgain) {
  on_fresh_thread([] {
    { error_classifier_guard warm_up(std::string(40, 'x')); }
    long const before = interposed_allocator::allocation_count();
    { error_classifier_guard longer(std::string(80, 'x')); }
    long const after_longer = interposed_allocator::allocation_count();
    for (int i = 0; i < 100; ++i) {
      error_classifier_guard again(std::string(80, 'x'));
    }
    // The std::string arguments themselves allocate: one per guard, here.
    EXPECT_EQ(after_longer - before, 2);
    EXPECT_EQ(interposed_allocator::allocation_count() - after_longer, 100);
  });
}

TEST(GuardAllocation, DestroyingAGuardOnAThreadWithoutLabelAllocatesNothing) {
  auto* guard = new error_classifier_guard("made here");
  on_fresh_thread([guard] {
    long const before = interposed_allocator::allocation_count();
    delete guard;
    EXPECT_EQ(interposed_allocator::allocation_count() - before, 0);
  });
}

} // namespace
