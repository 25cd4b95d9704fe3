/*
 * Replaces the global allocation operators so that operator new passes through one function that
 * bumps a per-thread counter before calling malloc. A test reads the counter before and after the
 * work it measures and compares the two. Under ASan or TSan the macro leaves the operators out and
 * the counter stays at zero, so check availability first.
 */
#include "tests/support/allocation_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_COUNTER_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMOR_COUNTER_UNDER_SANITIZER 1
#endif
#endif

namespace velmor::testing {

namespace {
thread_local int64_t allocations = 0;
}  // namespace

#ifdef VELMOR_COUNTER_UNDER_SANITIZER
bool allocation_counting_available() { return false; }
#else
bool allocation_counting_available() { return true; }

void *counted_allocation(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so a zero size asks
  // for one byte.
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#endif

int64_t thread_allocations() { return allocations; }

}  // namespace velmor::testing

#ifndef VELMOR_COUNTER_UNDER_SANITIZER
void *operator new(std::size_t size) { return velmor::testing::counted_allocation(size); }
void *operator new[](std::size_t size) { return velmor::testing::counted_allocation(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#endif
