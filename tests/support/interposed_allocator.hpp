// An allocator interposed on malloc, calloc and realloc for the test
// program that links it: it counts requests, and can be switched to fail
// every request, as when memory is exhausted.
#ifndef QELCPPTERMINATEHANDLER_TESTS_INTERPOSED_ALLOCATOR_HPP
#define QELCPPTERMINATEHANDLER_TESTS_INTERPOSED_ALLOCATOR_HPP

namespace interposed_allocator {

// From now on, in this process, every allocation fails.
void fail_every_allocation() noexcept;

// Allocation requests made so far by all threads.
long allocation_count() noexcept;

} // namespace interposed_allocator

#endif
