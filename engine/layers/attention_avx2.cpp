// AVX2 forms of the attention's integer kernels: vpmaddubsw + vpmaddwd, with the sign
// trick for signed x signed products (|x| as unsigned, y carrying x's sign). Products
// stay exact for values in [-127, 127]; the three-digit weights are unsigned, so their
// products with value codes need no trick.
#include <immintrin.h>

#include <cmath>

#include "engine/compute/isa_builtins.h"
#include "engine/layers/attention_kernels.h"

namespace velmor {

namespace {

// Unaligned load, so the code and digit rows need no particular alignment.
inline __m256i load32(const int8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// 16 bytes in the low lane, zeros above.
inline __m256i load16(const int8_t *p) {
  // The zero upper lane adds nothing to the sums, so a 16-byte tail can share the accumulators of
  // the full 32-byte steps.
  return _mm256_inserti128_si256(_mm256_setzero_si256(),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), 0);
}

// Folds eight lanes to four, then two, then one: 0x4E swaps the 64-bit halves and 0xB1 swaps
// neighbouring lanes, and each swap is added back.
inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Four horizontal sums as the lanes of one vector.
inline __m128i hsum4(__m256i a, __m256i b, __m256i c, __m256i d) {
  // hadd pairs lanes within each 128-bit half, so after two rounds the low and high halves hold
  // partial sums in the same order a, b, c, d. Adding the halves finishes the four totals without
  // a further shuffle.
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cd = _mm256_hadd_epi32(c, d);
  const __m256i abcd = _mm256_hadd_epi32(ab, cd);
  return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// maddubs adds two neighbouring products into a saturating int16. With magnitudes up to 127 a pair
// reaches at most 2 x 127 x 127 = 32258, below 32767, so nothing saturates. A y of -128 under a
// negative x would break this, because its negation wraps back to -128 and the product gets the
// wrong sign.
inline __m256i signed_products(__m256i x, __m256i y) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x)), ones);
}

// The digits must be the first operand, which maddubs reads as unsigned. Seven-bit digits stay at
// or below 127, so a pair with values down to -128 is at least -32512 and still fits int16.
inline __m256i unsigned_products(__m256i digits, __m256i values) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(digits, values), ones);
}

// vector_exp's polynomial on four lanes; every step is the same correctly rounded
// operation as in its scalar form.
inline __m128 vector_exp_lanes(__m128 t) {
  // Operand order keeps a NaN lane NaN, as the scalar clamp does.
  t = _mm_min_ps(_mm_set1_ps(88.37626f), _mm_max_ps(_mm_set1_ps(-88.37626f), t));
  // Writes t as n x ln 2 + r with n the nearest integer. For t = 1 the product is 1.4427, so n =
  // 1.
  const __m128 n = _mm_round_ps(_mm_mul_ps(t, _mm_set1_ps(1.442695f)),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Subtracts n x ln 2 in two parts, 0.693359375 and then -2.1219444e-4, so that little precision
  // is lost for large n. For t = 1 this leaves r = 0.30685.
  __m128 r = _mm_fnmadd_ps(n, _mm_set1_ps(0.693359375f), t);
  r = _mm_fmadd_ps(n, _mm_set1_ps(2.1219444e-4f), r);
  __m128 p = _mm_fmadd_ps(_mm_set1_ps(1.9875691e-4f), r, _mm_set1_ps(1.3981999e-3f));
  p = _mm_fmadd_ps(p, r, _mm_set1_ps(8.3334519e-3f));
  p = _mm_fmadd_ps(p, r, _mm_set1_ps(4.1665796e-2f));
  p = _mm_fmadd_ps(p, r, _mm_set1_ps(0.16666666f));
  p = _mm_fmadd_ps(p, r, _mm_set1_ps(0.5f));
  // e approximates exp(r) - 1. Keeping the 1 out of the polynomial preserves the low bits of a
  // small r until the final fused step. For r = 0.30685, e is about 0.35914.
  const __m128 e = _mm_fmadd_ps(_mm_mul_ps(r, r), p, r);
  const __m128i exponent = _mm_slli_epi32(_mm_cvtps_epi32(n), 23);
  // Adding n to the exponent field of 1.0 builds 2^n. The clamp above holds n within -127 to 127,
  // so the field cannot run into the infinity code. At n = -127 the field becomes 0, two_n is 0
  // and the lane returns 0.
  const __m128 two_n =
      _mm_castsi128_ps(_mm_add_epi32(_mm_castps_si128(_mm_set1_ps(1.0f)), exponent));
  // 2^n x (1 + e) with one rounding: for t = 1, 2 x 0.35914 + 2 = 2.71828.
  return _mm_fmadd_ps(two_n, e, two_n);
}

}  // namespace

// Overwrites x with the unnormalised weights and returns their sum, 0 when n is 0. With top equal
// to the maximum of x, the largest weight is 1 and the others lie below it, so a large score
// cannot overflow.
float exp_shifted_avx2(float *x, int32_t n, float top) {
  float sum = 0.0f;
  const __m128 shift = _mm_set1_ps(top);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 p = vector_exp_lanes(_mm_sub_ps(_mm_loadu_ps(x + i), shift));
    _mm_storeu_ps(x + i, p);
    // Adds lane by lane in index order instead of using a vector sum. Float addition depends on
    // order, and the result has to match the portable form bit for bit.
    sum += x[i];
    sum += x[i + 1];
    sum += x[i + 2];
    sum += x[i + 3];
  }
  for (; i < n; ++i) {
    // The last n % 4 elements use the scalar exp as the portable form does. Running them through
    // the polynomial could change their last bits.
    x[i] = isa_exp(x[i] - top);
    sum += x[i];
  }
  return sum;
}

void axpy_i8_avx2(float w, const int8_t *v, float *out, int32_t n) {
  const __m256 weight = _mm256_set1_ps(w);
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    // Loads just eight bytes, so the read stays inside v. Widening int8 to int32 to float is
    // exact, which leaves the fused multiply-add as the one rounding per element.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + j));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    _mm256_storeu_ps(out + j, _mm256_fmadd_ps(weight, values, _mm256_loadu_ps(out + j)));
  }
  // The tail is fused too, so an element's result does not depend on whether it falls in the
  // vector part.
  for (; j < n; ++j) out[j] = isa_fma(w, static_cast<float>(v[j]), out[j]);
}

// Takes 32-byte steps, at most one 16-byte step, then single elements: n = 55 runs as 32 + 16 + 7.
// Products reach 16129 in magnitude, so the int32 total holds for n up to about 133,000.
int32_t dot_i8_avx2(const int8_t *x, const int8_t *y, int32_t n) {
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 32 <= n; i += 32)
    acc = _mm256_add_epi32(acc, signed_products(load32(x + i), load32(y + i)));
  if (i + 16 <= n) {
    acc = _mm256_add_epi32(acc, signed_products(load16(x + i), load16(y + i)));
    i += 16;
  }
  int32_t sum = hsum(acc);
  for (; i < n; ++i) sum += int32_t{x[i]} * int32_t{y[i]};
  return sum;
}

void score_key_rows_avx2(const int8_t *query_rows, const float *query_scales, int32_t rows,
                         int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                         const float *key_scales, int64_t scale_stride, const int32_t *slots,
                         int32_t m, float *out) {
  int32_t i = 0;
  // Four keys at a time: each query block is loaded once per four key rows.
  for (; i + 4 <= m; i += 4) {
    // The stride is 64-bit, so the slot offset is computed in 64 bits even when slot x stride
    // exceeds int32.
    const int8_t *k0 = key_rows + slots[i] * key_stride;
    const int8_t *k1 = key_rows + slots[i + 1] * key_stride;
    const int8_t *k2 = key_rows + slots[i + 2] * key_stride;
    const int8_t *k3 = key_rows + slots[i + 3] * key_stride;
    const float s0 = key_scales[slots[i] * scale_stride];
    const float s1 = key_scales[slots[i + 1] * scale_stride];
    const float s2 = key_scales[slots[i + 2] * scale_stride];
    const float s3 = key_scales[slots[i + 3] * scale_stride];
    for (int32_t row = 0; row < rows; ++row) {
      const int8_t *q = query_rows + int64_t{row} * head_dim;
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      int32_t x = 0;
      for (; x + 32 <= head_dim; x += 32) {
        const __m256i qv = load32(q + x);
        a0 = _mm256_add_epi32(a0, signed_products(qv, load32(k0 + x)));
        a1 = _mm256_add_epi32(a1, signed_products(qv, load32(k1 + x)));
        a2 = _mm256_add_epi32(a2, signed_products(qv, load32(k2 + x)));
        a3 = _mm256_add_epi32(a3, signed_products(qv, load32(k3 + x)));
      }
      // One 16-byte step completes the row because head_dim is a multiple of 16: 48 runs as 32 +
      // 16. With 40, this load would read 8 bytes past the row.
      if (x < head_dim) {
        const __m256i qv = load16(q + x);
        a0 = _mm256_add_epi32(a0, signed_products(qv, load16(k0 + x)));
        a1 = _mm256_add_epi32(a1, signed_products(qv, load16(k1 + x)));
        a2 = _mm256_add_epi32(a2, signed_products(qv, load16(k2 + x)));
        a3 = _mm256_add_epi32(a3, signed_products(qv, load16(k3 + x)));
      }
      alignas(16) int32_t d[4];
      _mm_store_si128(reinterpret_cast<__m128i *>(d), hsum4(a0, a1, a2, a3));
      const float qs = query_scales[row];
      // Rows of out are 256 floats apart whatever m is, so m must not exceed 256 or one row would
      // run into the next. Row 2 with i = 4 starts at 516.
      float *o = out + row * 256 + i;
      // Multiplies in the same order as the single-key loop below, so a key's score is the same
      // float whether it falls in a group of four or in the remainder.
      o[0] = s0 * qs * static_cast<float>(d[0]);
      o[1] = s1 * qs * static_cast<float>(d[1]);
      o[2] = s2 * qs * static_cast<float>(d[2]);
      o[3] = s3 * qs * static_cast<float>(d[3]);
    }
  }
  // Handles the last m % 4 keys: for m = 10, slots 8 and 9 of the list.
  for (; i < m; ++i) {
    const int8_t *key = key_rows + slots[i] * key_stride;
    const float s = key_scales[slots[i] * scale_stride];
    for (int32_t row = 0; row < rows; ++row) {
      const int32_t d = dot_i8_avx2(query_rows + int64_t{row} * head_dim, key, head_dim);
      out[row * 256 + i] = s * query_scales[row] * static_cast<float>(d);
    }
  }
}

void sum_weighted_values_avx2(const int8_t *hi, const int8_t *mid, const int8_t *lo, int32_t length,
                              const int8_t *rows, int64_t stride, int32_t count, float *out,
                              float factor) {
  // Works on four components at a time, so count must be a multiple of 4. Otherwise the last round
  // would read rows and write outputs past the end.
  for (int32_t j = 0; j < count; j += 4) {
    const int8_t *v0 = rows + int64_t{j} * stride;
    const int8_t *v1 = v0 + stride;
    const int8_t *v2 = v1 + stride;
    const int8_t *v3 = v2 + stride;
    // 12 accumulators: three digits for each of four components.
    __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0;
    __m256i m0 = h0, m1 = h0, m2 = h0, m3 = h0;
    __m256i l0 = h0, l1 = h0, l2 = h0, l3 = h0;
    // Adds one block to the twelve sums, captured by reference. The three digit arrays are kept
    // apart because a full 21-bit weight would not fit the byte-wide multiply.
    auto step = [&](__m256i dh, __m256i dm, __m256i dl, __m256i x0, __m256i x1, __m256i x2,
                    __m256i x3) {
      h0 = _mm256_add_epi32(h0, unsigned_products(dh, x0));
      h1 = _mm256_add_epi32(h1, unsigned_products(dh, x1));
      h2 = _mm256_add_epi32(h2, unsigned_products(dh, x2));
      h3 = _mm256_add_epi32(h3, unsigned_products(dh, x3));
      m0 = _mm256_add_epi32(m0, unsigned_products(dm, x0));
      m1 = _mm256_add_epi32(m1, unsigned_products(dm, x1));
      m2 = _mm256_add_epi32(m2, unsigned_products(dm, x2));
      m3 = _mm256_add_epi32(m3, unsigned_products(dm, x3));
      l0 = _mm256_add_epi32(l0, unsigned_products(dl, x0));
      l1 = _mm256_add_epi32(l1, unsigned_products(dl, x1));
      l2 = _mm256_add_epi32(l2, unsigned_products(dl, x2));
      l3 = _mm256_add_epi32(l3, unsigned_products(dl, x3));
    };
    int32_t x = 0;
    for (; x + 32 <= length; x += 32)
      step(load32(hi + x), load32(mid + x), load32(lo + x), load32(v0 + x), load32(v1 + x),
           load32(v2 + x), load32(v3 + x));
    // Covers the 16 bytes left when length is an odd multiple of 16.
    if (x < length)
      step(load16(hi + x), load16(mid + x), load16(lo + x), load16(v0 + x), load16(v1 + x),
           load16(v2 + x), load16(v3 + x));
    alignas(16) int32_t dh[4], dm[4], dl[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(dh), hsum4(h0, h1, h2, h3));
    _mm_store_si128(reinterpret_cast<__m128i *>(dm), hsum4(m0, m1, m2, m3));
    _mm_store_si128(reinterpret_cast<__m128i *>(dl), hsum4(l0, l1, l2, l3));
    for (int c = 0; c < 4; ++c) {
      // Recombines the digits in float, since 16384 x D_hi can exceed int32. One weight of 20000
      // has digits 1, 28 and 32. With value 3 the sums are 3, 84 and 96, and 49152 + 10752 + 96 =
      // 60000 = 20000 x 3.
      const __m128 combined =
          _mm_fmadd_ss(_mm_set_ss(static_cast<float>(dh[c])), _mm_set_ss(16384.0f),
                       _mm_fmadd_ss(_mm_set_ss(static_cast<float>(dm[c])), _mm_set_ss(128.0f),
                                    _mm_set_ss(static_cast<float>(dl[c]))));
      out[j + c] = _mm_cvtss_f32(combined) * factor;
    }
  }
}

}  // namespace velmor
