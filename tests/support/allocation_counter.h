// Counts the calling thread's operator new calls, to show that steady-state work
// allocates nothing. Linking this file replaces the global operator new and delete
// with malloc/free forms that count.
#pragma once

#include <cstdint>

namespace velmor::testing {

// operator new calls made by this thread so far.
int64_t thread_allocations();

}  // namespace velmor::testing
