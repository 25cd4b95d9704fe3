#include "tests/support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace velmor::testing {

namespace {
thread_local int64_t allocations = 0;

void *counted(std::size_t size) {
  ++allocations;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

int64_t thread_allocations() { return allocations; }

}  // namespace velmor::testing

void *operator new(std::size_t size) { return velmor::testing::counted(size); }
void *operator new[](std::size_t size) { return velmor::testing::counted(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
