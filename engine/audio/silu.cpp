#include "engine/audio/silu.h"

#include <bit>
#include <cmath>

namespace velmor {

void exp4(const float t[4], float out[4]) {
  for (int lane = 0; lane < 4; ++lane) {
    const float x = std::fmin(std::fmax(t[lane], -88.37626f), 88.37626f);
    // The clamp keeps n within +-127, so the exponent arithmetic below cannot wrap;
    // fmax/fmin also turn NaN into the lower bound's side without UB in the cast.
    const float n = std::nearbyint(x * 1.442695f);
    const float r = std::fma(n, 2.1219444e-4f, std::fma(-n, 0.693359375f, x));
    float p = std::fma(1.9875691e-4f, r, 1.3981999e-3f);
    p = std::fma(p, r, 8.3334519e-3f);
    p = std::fma(p, r, 4.1665796e-2f);
    p = std::fma(p, r, 0.16666666f);
    p = std::fma(p, r, 0.5f);
    const float e = std::fma(r * r, p, r);
    const int32_t ni = static_cast<int32_t>(n);
    const float scale = std::bit_cast<float>(std::bit_cast<int32_t>(1.0f) + ni * (1 << 23));
    out[lane] = std::fma(scale, e, scale);
  }
}

void silu4(float v[4]) {
  const float neg[4] = {-v[0], -v[1], -v[2], -v[3]};
  float e[4];
  exp4(neg, e);
  for (int lane = 0; lane < 4; ++lane) v[lane] = v[lane] / (1.0f + e[lane]);
}

void silu_row(float *x, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) silu4(x + i);
  for (; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

}  // namespace velmor
