#include "engine/compute/quantize.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "engine/compute/dequantize.h"

namespace velmor {

namespace {

#if defined(__x86_64__)
// The rotation of one group with SSE2 (every x86-64 has it): the first two stages
// inside each vector of four, the wider stages as whole-vector butterflies. Each
// output is the same a + b or a - b as in fwht, so the bits are fwht's.
void rotate_group(float *v, int32_t B) {
  const __m128 odd = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, INT32_MIN));
  const __m128 high = _mm_castsi128_ps(_mm_setr_epi32(0, 0, INT32_MIN, INT32_MIN));
  for (int32_t i = 0; i < B; i += 4) {
    __m128 x = _mm_loadu_ps(v + i);
    // [a0 + a1, a0 - a1, a2 + a3, a2 - a3]
    x = _mm_add_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1)), odd));
    // [y0 + y2, y1 + y3, y0 - y2, y1 - y3]
    x = _mm_add_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 0, 1, 0)),
                   _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 2, 3, 2)), high));
    _mm_storeu_ps(v + i, x);
  }
  for (int32_t h = 4; h < B; h *= 2)
    for (int32_t i = 0; i < B; i += 2 * h)
      for (int32_t j = i; j < i + h; j += 4) {
        const __m128 a = _mm_loadu_ps(v + j), b = _mm_loadu_ps(v + j + h);
        _mm_storeu_ps(v + j, _mm_add_ps(a, b));
        _mm_storeu_ps(v + j + h, _mm_sub_ps(a, b));
      }
}

// Normalises the rotated group in place and returns its largest magnitude; NaN never
// wins (maxps returns its second operand when one is NaN).
float normalise_group(float *v, int32_t B, float norm) {
  const __m128 n = _mm_set1_ps(norm);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(INT32_MAX));
  __m128 m = _mm_setzero_ps();
  for (int32_t j = 0; j < B; j += 4) {
    const __m128 x = _mm_mul_ps(_mm_loadu_ps(v + j), n);
    _mm_storeu_ps(v + j, x);
    m = _mm_max_ps(_mm_and_ps(x, magnitude), m);
  }
  m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(m);
}

// round_to_code of v[j] x inv for the whole group, four at a time.
void codes_of_group(const float *v, int8_t *codes, int32_t B, float inv) {
  const __m128 scale = _mm_set1_ps(inv), top = _mm_set1_ps(127.0f), bottom = _mm_set1_ps(-127.0f);
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  const __m128 half = _mm_set1_ps(0.49999997f);
  for (int32_t j = 0; j < B; j += 16) {
    __m128i q[4];
    for (int32_t k = 0; k < 4; ++k) {
      __m128 x = _mm_mul_ps(_mm_loadu_ps(v + j + 4 * k), scale);
      x = _mm_and_ps(x, _mm_cmpord_ps(x, x));  // NaN -> 0
      x = _mm_max_ps(_mm_min_ps(x, top), bottom);
      x = _mm_add_ps(x, _mm_or_ps(_mm_and_ps(x, sign), half));
      q[k] = _mm_cvttps_epi32(x);
    }
    const __m128i packed =
        _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(codes + j), packed);
  }
}
#else
void rotate_group(float *v, int32_t B) { fwht(v, B); }

float normalise_group(float *v, int32_t B, float norm) {
  float m = 0.0f;
  for (int32_t j = 0; j < B; ++j) {
    v[j] *= norm;
    const float a = std::fabs(v[j]);
    if (a > m) m = a;  // NaN never wins, so a NaN input cannot poison the scale
  }
  return m;
}

void codes_of_group(const float *v, int8_t *codes, int32_t B, float inv) {
  for (int32_t j = 0; j < B; ++j) codes[j] = round_to_code(v[j] * inv);
}
#endif

// Rotates, normalises and quantises one group: v holds B floats (padded) and becomes
// the rotated row; codes[j] gets the natural-order code of element j. Returns the scale.
float quantize_group(float *v, int8_t *codes, int32_t B) {
  rotate_group(v, B);
  const float s = absmax_scale(normalise_group(v, B, 1.0f / std::sqrt(static_cast<float>(B))));
  codes_of_group(v, codes, B, 1.0f / s);
  return s;
}

// Copies group g of a row of n floats into v, zero-padding past the row's end.
void load_group(const float *x, int64_t n, int32_t g, int32_t B, float *v) {
  const int64_t start = int64_t{g} * B;
  const int64_t take = n - start < B ? n - start : B;
  std::memcpy(v, x + start, sizeof(float) * take);
  for (int64_t j = take; j < B; ++j) v[j] = 0.0f;
}

int32_t group_count(int32_t n, int32_t B) { return static_cast<int32_t>((int64_t{n} + B - 1) / B); }

struct QuantizeRowsContext {
  const float *x;
  int32_t n;
  int32_t G;
  int32_t B;
  int8_t *codes;
  float *scales;
};

void quantize_rows_range(QuantizeRowsContext &ctx, int32_t begin, int32_t end) {
  // Runs on any pool thread: each keeps its own group buffer.
  thread_local std::vector<float> group;
  group.resize(ctx.B);
  for (int32_t k = begin; k < end; ++k) {
    const float *row = ctx.x + int64_t{k} * ctx.n;
    for (int32_t g = 0; g < ctx.G; ++g) {
      load_group(row, ctx.n, g, ctx.B, group.data());
      const int64_t slot = int64_t{k} * ctx.G + g;
      ctx.scales[slot] = quantize_group(group.data(), ctx.codes + slot * ctx.B, ctx.B);
    }
  }
}

void quantize_rows_entry(void *context, int32_t begin, int32_t end) {
  quantize_rows_range(*static_cast<QuantizeRowsContext *>(context), begin, end);
}

void parallel_quantize_rows(ComputePool &pool, int32_t rows, QuantizeRowsContext &ctx) {
  if (parallel_for_runs_inline(pool, rows)) {
    quantize_rows_range(ctx, 0, rows);
    return;
  }
  parallel_for(pool, rows, quantize_rows_entry, &ctx);
}

uint32_t code_at(const uint8_t *group, int32_t j, int32_t w) {
  switch (w) {
    case 1:
      return (group[j >> 3] >> (j & 7)) & 1u;
    case 2:
    case kTernaryWidth:
      return (group[j >> 2] >> (2 * (j & 3))) & 3u;
    case 3: {
      const int32_t bit = 3 * j;
      // A code may straddle two bytes; the second byte exists whenever it is needed.
      uint32_t bits = group[bit >> 3];
      if ((bit & 7) > 5) bits |= uint32_t{group[(bit >> 3) + 1]} << 8;
      return (bits >> (bit & 7)) & 7u;
    }
    default:
      return (group[j >> 1] >> (4 * (j & 1))) & 15u;
  }
}

}  // namespace

int32_t quantize_activation_row(const ComputeContext &ctx, const float *x, int32_t n, int32_t w) {
  const int32_t B = ctx.quant_block;
  if (n <= 0 || !valid_group_size(B)) {
    ctx.act.act_codes.clear();
    ctx.act.act_scales.clear();
    return 0;
  }
  const int32_t G = group_count(n, B);
  const size_t padded = size_t(G) * size_t(B);
  ctx.act.act_row.resize(padded);
  ctx.act.act_codes.resize(padded);
  ctx.act.act_group_bytes.resize(B);
  ctx.act.act_scales.resize(G);
  const int32_t cpb = activation_cpb(weight_width(w));
  for (int32_t g = 0; g < G; ++g) {
    float *v = ctx.act.act_row.data() + size_t(g) * B;
    load_group(x, n, g, B, v);
    ctx.act.act_scales[g] = quantize_group(v, ctx.act.act_group_bytes.data(), B);
    int8_t *out = ctx.act.act_codes.data() + size_t(g) * B;
    for (int32_t j = 0; j < B; ++j)
      out[activation_position(j, B, cpb)] = ctx.act.act_group_bytes[j];
  }
  return G;
}

int32_t quantize_activation_rows(const ComputeContext &ctx, const float *x, int32_t n,
                                 int32_t rows) {
  const int32_t B = ctx.quant_block;
  if (n <= 0 || rows <= 0 || !valid_group_size(B)) {
    ctx.act.batch_codes.clear();
    ctx.act.batch_scales.clear();
    return 0;
  }
  const int32_t G = group_count(n, B);
  ctx.act.batch_codes.resize(size_t(rows) * size_t(G) * size_t(B));
  ctx.act.batch_scales.resize(size_t(rows) * size_t(G));
  QuantizeRowsContext job{x, n, G, B, ctx.act.batch_codes.data(), ctx.act.batch_scales.data()};
  parallel_quantize_rows(ctx.pool, rows, job);
  return G;
}

void unpack_codes_i8(const WeightCodes &codes_of, const uint8_t *codes, int8_t *out, int64_t count,
                     int32_t B, int32_t w) {
  w = weight_width(w);
  if (w == 0 || count <= 0) {
    if (count > 0) std::memset(out, 0, size_t(count) * size_t(B));
    return;
  }
  int8_t table[16];
  kernel_level_table(codes_of, w, table);
  const int64_t bytes = group_code_bytes(w, B);
  for (int64_t g = 0; g < count; ++g) {
    const uint8_t *group = codes + g * bytes;
    int8_t *dst = out + g * B;
    for (int32_t j = 0; j < B; ++j) dst[j] = table[code_at(group, j, w)];
  }
}

void relayout_activation_codes(const int8_t *from, int8_t *to, int32_t G, int32_t B,
                               int32_t from_cpb, int32_t to_cpb) {
  for (int32_t g = 0; g < G; ++g) {
    const int8_t *src = from + size_t(g) * B;
    int8_t *dst = to + size_t(g) * B;
    for (int32_t j = 0; j < B; ++j)
      dst[activation_position(j, B, to_cpb)] = src[activation_position(j, B, from_cpb)];
  }
}

void kernel_level_table(const WeightCodes &codes, int32_t w, int8_t table[16]) {
  std::memset(table, 0, 16);
  const int8_t *levels = codes.codebook_i8[code_table_index(w)];
  switch (w) {
    case kTernaryWidth:
      // The ternary table is [-t, 0, +t]; field 0 means 0, 1 means +t, 3 means -t.
      table[0] = levels[1];
      table[1] = levels[2];
      table[3] = levels[0];
      break;
    case 1:
      std::memcpy(table, levels, 2);
      break;
    case 2:
      std::memcpy(table, levels, 4);
      break;
    case 3:
      std::memcpy(table, levels, 8);
      break;
    default:
      std::memcpy(table, levels, 16);
      break;
  }
}

}  // namespace velmor
