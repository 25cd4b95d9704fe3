// Whether the test's program allocates through glibc's malloc, whose arenas the program's
// allocator set-up caps: a sanitizer brings an allocator of its own.
#pragma once

namespace brenvik::testing {

// GCC says so by its macros, clang by its features.
#if defined(__has_feature)
#define BRENVIK_SANITIZED_MALLOC                                          \
  (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
   __has_feature(memory_sanitizer))
#else
#define BRENVIK_SANITIZED_MALLOC 0
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || BRENVIK_SANITIZED_MALLOC
inline constexpr bool GLIBC_MALLOC = false;
#else
inline constexpr bool GLIBC_MALLOC = true;
#endif
#undef BRENVIK_SANITIZED_MALLOC

}  // namespace brenvik::testing
