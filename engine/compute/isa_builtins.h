// Library functions for kernels compiled once per instruction set (the *_kernels.inl
// files and the *_avx2.cpp files).
//
// An inline library function or template that such a kernel calls out of line (a
// debug build inlines nothing) is emitted in the AVX2 object as well as in the
// baseline one, and the linker keeps a single copy: the baseline code could end up
// running the AVX2 one. These have internal linkage, so every object keeps its own,
// built with its own instruction set. They are the same operations as std::fma,
// std::exp, std::bit_cast, std::fill and std::copy, with the same bits.
#pragma once

#include <cstdint>

namespace velmor {
namespace {

inline float isa_fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline float isa_exp(float x) { return __builtin_expf(x); }
inline float isa_float_from_bits(int32_t bits) { return __builtin_bit_cast(float, bits); }
inline int32_t isa_bits_of(float x) { return __builtin_bit_cast(int32_t, x); }

inline void isa_fill(float *first, float *last, float value) {
  for (; first != last; ++first) *first = value;
}
inline void isa_copy(const float *first, const float *last, float *out) {
  for (; first != last; ++first, ++out) *out = *first;
}

}  // namespace
}  // namespace velmor
