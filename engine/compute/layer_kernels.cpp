/*
 * Normalises rows, prepares rotary angles, runs quantised linear layers and evaluates a fast
 * exponential. Two of these work through state outside the function. The rotary update saves its
 * last row in the caller's angles, so a decoder stepping one position at a time continues from it
 * without calling cos and sin. The linear layer first quantises activations into the context's
 * records, which the product then reads back.
 */
#include "engine/compute/layer_kernels.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/compute/cpu_features.h"
#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/format/fp16.h"

namespace velmor {

void rms_norm_row(const float *x, const uint8_t *w, float *y, int32_t n) {
  if (n <= 0) return;
  float s = 0.0f;
  for (int32_t i = 0; i < n; ++i) s += x[i] * x[i];
  // The 1e-6 keeps an all-zero row finite: r is then about 1000 and the output is zero.
  const float r = 1.0f / std::sqrt(s / static_cast<float>(n) + 1e-6f);
  // The sum is complete before the first write, which is what lets y be x.
  for (int32_t i = 0; i < n; ++i) {
    const float xr = x[i] * r;
    y[i] = std::fma(xr, load_fp16(w, i), xr);
  }
}

void update_rotary_angles(const RotaryTables &tables, RotaryAngles &angles, int32_t p0, int32_t n) {
  const size_t half = tables.rotary_freq.size();
  const size_t count = n > 0 ? size_t(n) * half : 0;
  angles.angle_cos.resize(count);
  angles.angle_sin.resize(count);
  angles.angle_first_position = p0;
  // Widened to 64 bits so that a saved position of INT32_MAX does not overflow on the + 1.
  const bool advance = n == 1 && int64_t{p0} == int64_t{angles.angle_last_position} + 1 &&
                       angles.angle_last_cos.size() == half &&
                       angles.angle_last_sin.size() == half && tables.rotary_cos.size() >= half &&
                       tables.rotary_sin.size() >= half;
  if (advance) {
    for (size_t i = 0; i < half; ++i) {
      // Copied first, because the saved row is overwritten in this same pass.
      const float c = angles.angle_last_cos[i], s = angles.angle_last_sin[i];
      const float C = tables.rotary_cos[i], S = tables.rotary_sin[i];
      const float c1 = std::fma(C, c, -(S * s));
      const float s1 = std::fma(S, c, C * s);
      angles.angle_cos[i] = angles.angle_last_cos[i] = c1;
      angles.angle_sin[i] = angles.angle_last_sin[i] = s1;
    }
    angles.angle_last_position = p0;
    return;
  }
  if (n <= 0) return;
  for (int32_t j = 0; j < n; ++j) {
    const float p = static_cast<float>(int64_t{p0} + j);
    for (size_t i = 0; i < half; ++i) {
      const float a = tables.rotary_freq[i] * p;
      angles.angle_cos[size_t(j) * half + i] = std::cos(a);
      angles.angle_sin[size_t(j) * half + i] = std::sin(a);
    }
  }
  // The last position saturates rather than wrapping past the i32 range.
  const int64_t last = int64_t{p0} + n - 1;
  angles.angle_last_position = static_cast<int32_t>(last > INT32_MAX ? INT32_MAX : last);
  // The tables end with the row of the last position. After p0 = 0, n = 8 the saved position is 7,
  // so a call for position 8 alone can advance.
  angles.angle_last_cos.assign(angles.angle_cos.end() - half, angles.angle_cos.end());
  angles.angle_last_sin.assign(angles.angle_sin.end() - half, angles.angle_sin.end());
}

void apply_linear(const ComputeContext &ctx, const float *x, const TensorView &W, float *y,
                  int32_t rows) {
  if (rows <= 0 || W.rank != 2) return;
  const int32_t w = weight_width(W.bits);
  const int64_t in = W.dims[1];
  if (in > INT32_MAX) {
    // No product can read rows this long; leave defined output.
    const int64_t out = W.dims[0];
    std::memset(y, 0, sizeof(float) * size_t(out) * size_t(rows));
    return;
  }
  if (rows == 1) {
    // G goes on to the product, which zeroes y if it differs from the matrix's own group count.
    const int32_t G = quantize_activation_row(ctx, x, static_cast<int32_t>(in), w);
    matvec_quantized(ctx, W, y, G, 0);
    return;
  }
  const int32_t G = quantize_activation_rows(ctx, x, static_cast<int32_t>(in), rows);
  if (cpu_feature_flag && w == 4)
    matmul_q4_batched(ctx, W, y, rows, G);
  else
    matmul_quantized_batched(ctx, W, y, rows, G);
}

float vector_exp_lane(float t) {
  // The clamp is written so that NaN stays NaN through it; n then comes out as 0.
  if (t > 88.37626f) t = 88.37626f;
  if (t < -88.37626f) t = -88.37626f;
  // Splits t into n ln 2 + r, with ln 2 subtracted in two parts to keep r accurate. For t = 1, n =
  // 1 and r is about 0.307.
  const float nf = std::nearbyint(t * 1.442695f);
  float r = std::fma(-nf, 0.693359375f, t);
  r = std::fma(nf, 2.1219444e-4f, r);
  float p = std::fma(1.9875691e-4f, r, 1.3981999e-3f);
  p = std::fma(p, r, 8.3334519e-3f);
  p = std::fma(p, r, 4.1665796e-2f);
  p = std::fma(p, r, 0.16666666f);
  p = std::fma(p, r, 0.5f);
  // e approximates exp(r) - 1, so the return value is 2^n (1 + e); for t = 1, 2 x 1.359 = 2.718.
  const float e = std::fma(r * r, p, r);
  // |nf| <= 128 after the clamp; NaN maps to 0 so the conversion is always defined.
  const int32_t n = nf == nf ? static_cast<int32_t>(nf) : 0;
  // Adds n to the exponent field of 1.0f: n = 127 gives 254, still finite, while n = -127 gives
  // zero bits and a result of 0.
  const float pow2 = std::bit_cast<float>(static_cast<uint32_t>(0x3F800000 + n * (1 << 23)));
  return std::fma(pow2, e, pow2);
}

std::array<float, 4> vector_exp(std::array<float, 4> t) {
  return {vector_exp_lane(t[0]), vector_exp_lane(t[1]), vector_exp_lane(t[2]),
          vector_exp_lane(t[3])};
}

}  // namespace velmor
