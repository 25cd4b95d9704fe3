// Counts the calling thread's operator new calls, to show that steady-state work
// allocates nothing. Linking this file replaces the global operator new and delete
// with malloc/free forms that count, except under ASan or TSan, whose own operators
// check new/delete pairing and stay in place.
#pragma once

#include <cstdint>

namespace velmor::testing {

// False in sanitizer builds, where nothing is counted.
bool allocation_counting_available();
// operator new calls made by this thread so far.
int64_t thread_allocations();

}  // namespace velmor::testing
