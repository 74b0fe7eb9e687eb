// An allocator interposed on malloc, calloc and realloc that can be switched
// to fail every request, as when memory is exhausted.
#ifndef QELCPPTERMINATEHANDLER_TESTS_FAILING_ALLOCATOR_HPP
#define QELCPPTERMINATEHANDLER_TESTS_FAILING_ALLOCATOR_HPP

namespace failing_allocator {

// From now on, in this process, every allocation fails.
void fail_every_allocation() noexcept;

} // namespace failing_allocator

#endif
