// SiLU and the four-lane exponential, written once and compiled twice: for baseline
// x86-64 in silu.cpp and with FMA in silu_avx2.cpp, with the same bits (std::fma is
// exact in both). Each includer gets its own internal copy.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include "engine/compute/isa_builtins.h"

namespace velmor {
namespace {

inline void exp4_kernel(const float t[4], float out[4]) {
  for (int lane = 0; lane < 4; ++lane) {
    // The clamp keeps n within +-128, so the exponent arithmetic below cannot wrap; a
    // NaN argument takes the lower bound (its SiLU is NaN through the numerator).
    float x = t[lane];
    x = x > -88.37626f ? x : -88.37626f;
    x = x < 88.37626f ? x : 88.37626f;
    // Nearest integer, ties to even: adding and removing 1.5 * 2^23 rounds exactly
    // like nearbyint in the default rounding mode for |y| < 2^22.
    const float n = (x * 1.442695f + 12582912.0f) - 12582912.0f;
    const float r = isa_fma(n, 2.1219444e-4f, isa_fma(-n, 0.693359375f, x));
    float p = isa_fma(1.9875691e-4f, r, 1.3981999e-3f);
    p = isa_fma(p, r, 8.3334519e-3f);
    p = isa_fma(p, r, 4.1665796e-2f);
    p = isa_fma(p, r, 0.16666666f);
    p = isa_fma(p, r, 0.5f);
    const float e = isa_fma(r * r, p, r);
    const int32_t ni = static_cast<int32_t>(n);
    const float scale = isa_float_from_bits(isa_bits_of(1.0f) + ni * (1 << 23));
    out[lane] = isa_fma(scale, e, scale);
  }
}

inline void silu4_kernel(float v[4]) {
  const float neg[4] = {-v[0], -v[1], -v[2], -v[3]};
  float e[4];
  exp4_kernel(neg, e);
  for (int lane = 0; lane < 4; ++lane) v[lane] = v[lane] / (1.0f + e[lane]);
}

inline void silu_row_kernel(float *x, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) silu4_kernel(x + i);
  for (; i < n; ++i) x[i] = x[i] / (1.0f + isa_exp(-x[i]));
}

}  // namespace
}  // namespace velmor
