/*
 * Replaces the C allocation functions for the whole program: a call passes one shared check, which
 * counts it, then yields null or forwards to glibc's own __libc_ entry point. Blocks still come
 * from glibc, so its free, not replaced here, can release them. Once switched on, failure stays
 * on.
 */
#include "interposed_allocator.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
}

namespace interposed_allocator {
namespace {
std::atomic<bool> failing{false};
std::atomic<long> requests{0};

// Counts the request; true when it must fail.
bool fails() noexcept {
  requests.fetch_add(1, std::memory_order_relaxed);
  if (failing.load(std::memory_order_relaxed)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}
} // namespace

void fail_every_allocation() noexcept { failing.store(true, std::memory_order_relaxed); }

long allocation_count() noexcept { return requests.load(std::memory_order_relaxed); }

} // namespace interposed_allocator

extern "C" {
void* malloc(std::size_t size) { return interposed_allocator::fails() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return interposed_allocator::fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* old, std::size_t size) {
  // On failure the old block is neither freed nor moved, as realloc's callers expect.
  return interposed_allocator::fails() ? nullptr : __libc_realloc(old, size);
}
}
