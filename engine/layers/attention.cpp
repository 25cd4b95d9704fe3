/*
 * Computes softmax attention of query heads over a list of cache slots, and prepares query, key
 * and value rows for it. attend chooses between two paths: attend_i8 splits the slots into chunks,
 * which attend_blocks_range turns into partial softmax records that are merged afterwards, while
 * parallel_attend_heads handles each query head whole and can also read low-bit coded caches. Both
 * shift the scores by their maximum before the exponential, so the largest term is 1 and the sum
 * cannot overflow from large scores. Cache entries, which prepare_qk_range stores, must be in
 * place before their slots are attended.
 */
#include "engine/layers/attention.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/compute/compute_pool.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/scratch.h"
#include "engine/format/fp16.h"
#include "engine/format/speech_model.h"
#include "engine/layers/attention_kernels.h"

namespace velmor {

namespace {

// The most slots one chunk may hold, and the distance between query rows in a chunk's score table.
constexpr int32_t kBlockSlots = 256;
constexpr float kNoScore = -1e30f;
constexpr int32_t kDigitMax = 2097151;  // 21-bit weights: three 7-bit digits

// scratch() with geometric growth: sizes that alternate between calls (a short local
// list, then a longer global one) would otherwise reallocate to the exact size each
// time the longer one grows.
template <class T>
std::span<T> step_scratch(std::vector<T> &v, size_t count) {
  // Reserving first keeps scratch() from growing to the exact size: with capacity 100 and a
  // request for 120, 200 elements are reserved.
  if (v.capacity() < count) v.reserve(std::max(count, 2 * v.capacity()));
  return scratch(v, count);
}

bool fast_integer_kernels() { return use_fma_kernels(); }

bool hardware_fma() {
#if defined(__x86_64__)
  // The static runs the detection once and keeps the answer for later calls.
  static const bool available = detect_cpu_isa() != CpuIsa::portable;
  return available;
#else
  return false;
#endif
}

float exp_shifted(float *x, int32_t n, float top) {
#if defined(__x86_64__)
  if (hardware_fma()) return exp_shifted_avx2(x, n, top);
#endif
  return exp_shifted_portable(x, n, top);
}

void axpy_i8(float w, const int8_t *v, float *out, int32_t n) {
#if defined(__x86_64__)
  if (hardware_fma()) return axpy_i8_avx2(w, v, out, n);
#endif
  axpy_i8_portable(w, v, out, n);
}

// Rotates the pairs (x[i], x[i + n/2]) in place by angle i of the row. For n = 4 the pairs are (0,
// 2) and (1, 3). Both inputs are read before either is written, because the second result needs
// the old x[i].
void rotate_head(float *x, const float *cos_row, const float *sin_row, int32_t n) {
  const int32_t half = n / 2;
  for (int32_t i = 0; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    x[i] = a * cos_row[i] - b * sin_row[i];
    x[i + half] = b * cos_row[i] + a * sin_row[i];
  }
}

// Nearest integer, ties away from zero, within [0, kDigitMax]; exact below 2^23.
int32_t round_weight(float v) {
  // The negated comparison also sends NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= float(kDigitMax)) return kDigitMax;
  const int32_t whole = static_cast<int32_t>(v);
  // Testing the fraction avoids the rounding of v + 0.5f, which can lift a value just below one
  // half up to 1. Here 2.5 becomes 3.
  return whole + (v - static_cast<float>(whole) >= 0.5f);
}

}  // namespace

// Replaces x with exp(x - top) and returns the sum, 0 for an empty row. `top` should be the row's
// maximum, which keeps the results at or below 1.
float exp_shifted_portable(float *x, int32_t n, float top) {
  float sum = 0.0f;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::array<float, 4> p =
        vector_exp({x[i] - top, x[i + 1] - top, x[i + 2] - top, x[i + 3] - top});
    std::copy(p.begin(), p.end(), x + i);
    sum += x[i];
    sum += x[i + 1];
    sum += x[i + 2];
    sum += x[i + 3];
  }
  // The last one to three entries go through std::exp: n = 10 takes two groups of four and then
  // two single steps.
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] - top);
    sum += x[i];
  }
  return sum;
}

void axpy_i8_portable(float w, const int8_t *v, float *out, int32_t n) {
  // std::fma rounds once per element; a separate multiply and add could change the last bits.
  for (int32_t j = 0; j < n; ++j) out[j] = std::fma(w, static_cast<float>(v[j]), out[j]);
}

int32_t dot_i8_portable(const int8_t *x, const int8_t *y, int32_t n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += int32_t{x[i]} * int32_t{y[i]};
  return sum;
}

// Scores m slots against `rows` query rows that share a kv head. The key for a slot is found by
// key_stride and its scale by scale_stride, since the kv heads are interleaved within a slot.
// Result row r starts at r x kBlockSlots, so m must not exceed kBlockSlots or the rows would
// overlap.
void score_key_rows_portable(const int8_t *query_rows, const float *query_scales, int32_t rows,
                             int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                             const float *key_scales, int64_t scale_stride, const int32_t *slots,
                             int32_t m, float *out) {
  for (int32_t i = 0; i < m; ++i) {
    const int64_t slot = slots[i];
    const int8_t *key = key_rows + slot * key_stride;
    const float key_scale = key_scales[slot * scale_stride];
    for (int32_t row = 0; row < rows; ++row) {
      const int32_t d =
          head_dim > 0 ? dot_i8_portable(query_rows + int64_t{row} * head_dim, key, head_dim) : 0;
      // The integer dot product returns to real units through both row scales; query_scales
      // already includes the caller's attention scale.
      out[row * kBlockSlots + i] = key_scale * query_scales[row] * static_cast<float>(d);
    }
  }
}

// Computes weighted sums of int8 values, one for each of `count` rows, with the weights split into
// three 7-bit digits. Each digit gets its own integer sum. A product is at most 127 x 128 = 16256
// in magnitude, so an int32 sum holds for about 132,000 entries.
void sum_weighted_values_portable(const int8_t *hi, const int8_t *mid, const int8_t *lo,
                                  int32_t length, const int8_t *rows, int64_t stride, int32_t count,
                                  float *out, float factor) {
  for (int32_t j = 0; j < count; ++j) {
    const int8_t *v = rows + int64_t{j} * stride;
    int32_t d_hi = 0, d_mid = 0, d_lo = 0;
    for (int32_t x = 0; x < length; ++x) {
      d_hi += int32_t{hi[x]} * v[x];
      d_mid += int32_t{mid[x]} * v[x];
      d_lo += int32_t{lo[x]} * v[x];
    }
    // Rejoins the digit sums with place values 128 x 128, 128 and 1, then applies the factor that
    // undoes the integer scaling of the weights.
    out[j] = std::fma(float(d_hi), 16384.0f, std::fma(float(d_mid), 128.0f, float(d_lo))) * factor;
  }
}

void score_key_rows(const int8_t *query_rows, const float *query_scales, int32_t rows,
                    int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                    const float *key_scales, int64_t scale_stride, const int32_t *slots, int32_t m,
                    float *out) {
#if defined(__x86_64__)
  // The AVX2 version is used only for a positive head_dim that is a multiple of 16; other sizes
  // take the portable loop.
  if (fast_integer_kernels() && head_dim > 0 && head_dim % 16 == 0) {
    score_key_rows_avx2(query_rows, query_scales, rows, head_dim, key_rows, key_stride, key_scales,
                        scale_stride, slots, m, out);
    return;
  }
#endif
  score_key_rows_portable(query_rows, query_scales, rows, head_dim, key_rows, key_stride,
                          key_scales, scale_stride, slots, m, out);
}

void sum_weighted_values(const int8_t *hi, const int8_t *mid, const int8_t *lo, int32_t length,
                         const int8_t *rows, int64_t stride, int32_t count, float *out,
                         float factor) {
  // With no positions the sums are zero; a negative count writes nothing.
  if (length <= 0) {
    std::fill(out, out + std::max(count, 0), 0.0f);
    return;
  }
#if defined(__x86_64__)
  if (fast_integer_kernels() && length % 16 == 0 && count % 4 == 0) {
    sum_weighted_values_avx2(hi, mid, lo, length, rows, stride, count, out, factor);
    return;
  }
#endif
  sum_weighted_values_portable(hi, mid, lo, length, rows, stride, count, out, factor);
}

// Handles positions begin to end - 1. Queries and keys are normalised and then rotated in place,
// head by head; values are passed on unrotated. Keys are stored after rotation, so cached keys
// already carry their position and attention needs no angles.
void prepare_qk_range(const PrepareQkContext &c, int32_t begin, int32_t end) {
  const DecoderTables &model = *c.model;
  const RotaryAngles &angles = *c.angles;
  const int32_t hd = c.head_dim, vd = c.v_head_dim, half = hd / 2;
  for (int32_t t = begin; t < end; ++t) {
    // The angle tables start at angle_first_position, while the query, key and value rows are
    // indexed by t itself.
    const int64_t row = int64_t{t} - angles.angle_first_position;
    const float *cos_row = angles.angle_cos.data() + row * half;
    const float *sin_row = angles.angle_sin.data() + row * half;
    float *query = c.query_rows + t * c.query_stride;
    for (int32_t h = 0; h < c.n_heads; ++h) {
      rms_norm_row(query + int64_t{h} * hd, c.q_norm, query + int64_t{h} * hd, hd);
      rotate_head(query + int64_t{h} * hd, cos_row, sin_row, hd);
    }
    float *keys = c.key_rows + t * c.key_stride;
    float *values = c.value_rows + t * c.value_stride;
    for (int32_t k = 0; k < c.n_kv_heads; ++k) {
      float *key = keys + int64_t{k} * hd;
      rms_norm_row(key, c.k_norm, key, hd);
      rotate_head(key, cos_row, sin_row, hd);
      store_kv_entry(model, c.view, k, t, key, values + int64_t{k} * vd);
    }
  }
}

void prepare_qk_entry(void *context, int32_t begin, int32_t end) {
  prepare_qk_range(*static_cast<const PrepareQkContext *>(context), begin, end);
}

// Chooses how many chunks the slots of each kv head are cut into. It aims at about two jobs per
// thread over all kv heads, or one chunk per head when already nested. With 8 threads, 4 kv heads
// and n = 300, want is 4 and blocks is 2; since 300 >= 64 x 4, four chunks are wanted, the length
// 75 rounds up to 80, and 4 chunks result.
ChunkPlan plan_attention_chunks(int32_t thread_count, bool nested, int32_t kv_heads, int32_t n) {
  ChunkPlan plan;
  if (n <= 0) return plan;
  int32_t want = nested ? 1 : (2 * thread_count) / std::max(kv_heads, 1);
  want = std::max(want, 1);
  const int32_t blocks = (n + kBlockSlots - 1) / kBlockSlots;
  // Extra chunks are made only if they average at least 64 slots. The count never drops below
  // `blocks`, so a chunk stays within kBlockSlots even after rounding up to 16.
  const int32_t wanted = (int64_t{n} >= int64_t{64} * want && blocks < want) ? want : blocks;
  const int32_t length = (n + wanted - 1) / wanted;
  plan.chunk_len = (length + 15) / 16 * 16;
  // Recounted because rounding the length up can leave fewer chunks than wanted.
  plan.chunks = (n + plan.chunk_len - 1) / plan.chunk_len;
  return plan;
}

// Takes jobs from the shared counter until none are left; the range arguments are ignored. A job
// is one chunk of one kv head, computed for all query heads of its group. Each job writes only its
// own records in `partials`, so workers need no lock for the results.
void attend_blocks_range(AttendBlocksContext &c, int32_t, int32_t) {
  const DecoderTables &model = *c.model;
  const KvView &view = *c.view;
  const int32_t hd = int32_t(model.head_dim), vd = int32_t(model.v_head_dim);
  const int32_t group = c.group, heads = view.heads, padded = view.padded_positions;
  std::span<float> scores = step_scratch(tls_block_scores, size_t(group) * kBlockSlots);
  std::span<float> value_scales = scratch(tls_block_probs, kBlockSlots);
  std::span<int32_t> runs = scratch(tls_block_index, kBlockSlots + 1);
  // Three digit planes, each starting padded + 32 bytes after the one before.
  std::span<int8_t> digits = step_scratch(tls_block_digits, 3 * size_t(padded) + 96);
  int8_t *hi_digits = digits.data();
  int8_t *mid_digits = digits.data() + padded + 32;
  int8_t *lo_digits = digits.data() + 2 * int64_t{padded} + 64;

  for (;;) {
    const int32_t job = c.next_job.fetch_add(1, std::memory_order_seq_cst);
    if (job >= c.jobs) break;
    // Jobs are numbered kv head by kv head: with 4 chunks, job 6 is kv head 1, chunk 2. The merge
    // in attend_i8 uses the same numbering.
    const int32_t k = job / c.chunks, chunk = job % c.chunks;
    const int32_t first = chunk * c.chunk_len;
    // The last chunk may be shorter than chunk_len.
    const int32_t m = std::min(first + c.chunk_len, c.n) - first;
    const int32_t *slots = c.slots + first;

    score_key_rows(c.query_codes + int64_t{k} * group * hd, c.query_scales + int64_t{k} * group,
                   group, hd, view.key_i8 + int64_t{k} * hd, int64_t{heads} * hd,
                   view.key_scales + k, heads, slots, m, scores.data());
    int32_t run_count = 0;
    runs[run_count++] = 0;
    int32_t lowest = slots[0], highest = slots[0];
    value_scales[0] = view.value_scales[int64_t{slots[0]} * heads + k];
    for (int32_t i = 1; i < m; ++i) {
      // A new run begins wherever the slots stop being consecutive. The entry after the last run
      // holds m, hence the buffer of kBlockSlots + 1.
      if (slots[i] != slots[i - 1] + 1) runs[run_count++] = i;
      lowest = std::min(lowest, slots[i]);
      highest = std::max(highest, slots[i]);
      value_scales[i] = view.value_scales[int64_t{slots[i]} * heads + k];
    }
    runs[run_count] = m;
    // The digit planes cover only the 16-aligned window around the slots used. Slots from 37 to 70
    // give base 32 and span 64 - 32 + 16 = 48, so slot 70 lands at index 38.
    const int32_t base = lowest / 16 * 16;
    const int32_t span = highest / 16 * 16 - base + 16;

    for (int32_t g = 0; g < group; ++g) {
      float *row = scores.data() + int64_t{g} * kBlockSlots;
      float top = -3.0e38f;
      for (int32_t i = 0; i < m; ++i) top = std::max(top, row[i]);
      // The total is taken before the value scales are multiplied in, because the softmax
      // denominator must hold the exponentials alone.
      const float total = exp_shifted(row, m, top);
      float largest = 0.0f;
      for (int32_t i = 0; i < m; ++i) {
        row[i] *= value_scales[i];
        largest = std::max(largest, row[i]);
      }
      // A record holds the chunk's top score, its exponential sum and then vd value sums that are
      // not yet divided by that sum.
      float *record = c.partials + (int64_t{job} * group + g) * (vd + 2);
      record[0] = top;
      record[1] = total;
      // Positions in the window that are not in the slot list must weigh zero, and the planes
      // still hold the previous query head's digits.
      std::memset(hi_digits, 0, size_t(span));
      std::memset(mid_digits, 0, size_t(span));
      std::memset(lo_digits, 0, size_t(span));
      // Scales the largest weight to kDigitMax so all 21 bits are used. With largest = 0.5, q is
      // 4194302 and a weight of 0.25 becomes 1048576. If all weights are zero, q is 0 and the
      // division is avoided.
      const float q = largest > 0.0f ? float(kDigitMax) / largest : 0.0f;
      for (int32_t run = 0; run < run_count; ++run) {
        for (int32_t i = runs[run]; i < runs[run + 1]; ++i) {
          const int32_t w = round_weight(row[i] * q);
          const int32_t at = slots[i] - base;
          // Splits w into base-128 digits that fit int8: 100000 becomes 6, 13 and 32, as 6 x 16384
          // + 13 x 128 + 32. Digits are assigned, not added, so a slot must not appear twice in a
          // chunk.
          hi_digits[at] = int8_t(w >> 14);
          mid_digits[at] = int8_t((w >> 7) & 127);
          lo_digits[at] = int8_t(w & 127);
        }
      }
      // value_columns keeps each value dimension contiguous over the positions, so a sum is a
      // plain dot product along one row. The factor is largest / 2097151, the inverse of q.
      sum_weighted_values(hi_digits, mid_digits, lo_digits, span,
                          view.value_columns + int64_t{k} * vd * padded + base, padded, vd,
                          record + 2, largest * 4.768374e-7f);
    }
  }
}

void attend_blocks_entry(void *context, int32_t begin, int32_t end) {
  attend_blocks_range(*static_cast<AttendBlocksContext *>(context), begin, end);
}

void parallel_attend_blocks(ComputePool &pool, AttendBlocksContext &context) {
  // The items are workers, not jobs: each one loops on the shared counter, so more items than
  // threads or jobs would bring nothing.
  const int32_t items = std::min(context.jobs, pool.thread_count);
  if (parallel_for_runs_inline(pool, items)) {
    attend_blocks_range(context, 0, items);
    return;
  }
  parallel_for(pool, items, attend_blocks_entry, &context);
}

// Runs the chunked int8 path. Returns false, with `out` untouched, when there are no slots or the
// query heads do not divide evenly among the kv heads; attend then uses the other path.
bool attend_i8(const DecoderTables &model, ComputePool &pool, const KvView &view,
               const int32_t *slots, int32_t n, const float *query, float *out, float scale) {
  if (n <= 0 || view.heads <= 0 || model.n_heads % uint32_t(view.heads) != 0) return false;
  const int32_t heads = int32_t(model.n_heads), hd = int32_t(model.head_dim);
  const int32_t vd = int32_t(model.v_head_dim);
  const int32_t group = heads / view.heads;
  std::span<int8_t> codes = step_scratch(tls_attn_query, size_t(heads) * hd);
  std::span<float> query_scales = step_scratch(tls_attn_acc, size_t(heads));
  // Each query head is quantised once and shared by all chunks. Folding `scale` into its row scale
  // applies it to every score.
  for (int32_t h = 0; h < heads; ++h)
    query_scales[h] =
        quantize_row_i8(query + int64_t{h} * hd, hd, codes.data() + int64_t{h} * hd) * scale;

  const ChunkPlan plan =
      plan_attention_chunks(pool.thread_count, pool_nesting_depth >= 1, view.heads, n);
  const int32_t jobs = view.heads * plan.chunks;
  std::span<float> partials = step_scratch(tls_attn_out, size_t(vd + 2) * jobs * group);

  AttendBlocksContext context;
  context.model = &model;
  context.view = &view;
  context.slots = slots;
  context.n = n;
  context.group = group;
  context.chunks = plan.chunks;
  context.chunk_len = plan.chunk_len;
  context.jobs = jobs;
  context.query_codes = codes.data();
  context.query_scales = query_scales.data();
  context.partials = partials.data();
  // The counter must be back at 0 before any worker starts, since job numbers come from it.
  context.next_job.store(0, std::memory_order_seq_cst);
  parallel_attend_blocks(pool, context);

  for (int32_t k = 0; k < view.heads; ++k) {
    for (int32_t g = 0; g < group; ++g) {
      float *head_out = out + (int64_t{k} * group + g) * vd;
      auto record = [&](int32_t chunk) {
        return partials.data() + ((int64_t{k} * plan.chunks + chunk) * group + g) * (vd + 2);
      };
      // A single chunk needs no rescaling, only division by its total. That total includes exp(0)
      // = 1 for the top score.
      if (plan.chunks == 1) {
        const float *r = record(0);
        const float inverse = 1.0f / r[1];
        for (int32_t j = 0; j < vd; ++j) head_out[j] = r[2 + j] * inverse;
        continue;
      }
      float top = kNoScore;
      for (int32_t chunk = 0; chunk < plan.chunks; ++chunk) top = std::max(top, record(chunk)[0]);
      float total = 0.0f;
      std::fill(head_out, head_out + vd, 0.0f);
      for (int32_t chunk = 0; chunk < plan.chunks; ++chunk) {
        const float *r = record(chunk);
        // Each chunk was shifted by its own top, so its sums are brought to the common top before
        // adding. Tops 2 and 1 give factors 1 and 0.368; with totals 1.5 and 1.2 the joint total
        // is about 1.94.
        const float e = std::exp(r[0] - top);
        total += e * r[1];
        for (int32_t j = 0; j < vd; ++j) head_out[j] += e * r[2 + j];
      }
      const float inverse = 1.0f / total;
      for (int32_t j = 0; j < vd; ++j) head_out[j] *= inverse;
    }
  }
  return true;
}

// Fills `scores` for one query head and returns their maximum, or kNoScore when n is 0. It reads
// int8 keys when kv_bits is 0 and packed codes otherwise. The fixed buffers limit head_dim to 256.
float score_lowbit_keys(const DecoderTables &model, const KvView &view, int32_t kv_head,
                        const int32_t *slots, int32_t n, const float *query_head, float *scores,
                        float scale) {
  const int32_t hd = int32_t(model.head_dim);
  const bool coded = model.kv_bits != 0;
  float transformed[256];
  int8_t codes[256];
  int8_t levels[256];
  const float *q = query_head;
  if (coded) {
    std::copy(query_head, query_head + hd, transformed);
    // Coded keys are compared in the transformed basis, so the query is moved there too. With the
    // factor 1 / sqrt(hd) the transform is orthonormal and preserves dot products.
    fwht(transformed, hd);
    const float norm = 1.0f / std::sqrt(static_cast<float>(hd));
    for (int32_t i = 0; i < hd; ++i) transformed[i] *= norm;
    q = transformed;
  }
  const float query_scale = quantize_row_i8(q, hd, codes) * scale;
  const int64_t heads = view.heads;
  // Bytes of one packed key: 128 entries at 4 bits take 64.
  const uint64_t row_bytes = uint64_t(hd) * uint64_t(model.kv_bits) / 8;
  float top = kNoScore;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t r = int64_t{slots[i]} * heads + kv_head;
    int32_t d;
    float f;
    if (coded) {
      unpack_kv_codes(model, view.key_codes + uint64_t(r) * row_bytes, levels, hd);
      d = dot_i8(codes, levels, hd);
      f = view.key_scales[r] * model.kv_level_scale;
    } else {
      d = dot_i8(codes, view.key_i8 + r * hd, hd);
      f = view.key_scales[r];
    }
    scores[i] = query_scale * (f * static_cast<float>(d));
    top = std::max(top, scores[i]);
  }
  return top;
}

// Attends with one query head over all slots in a single pass. The output is cleared first, so an
// empty slot list yields zeros.
void attend_heads_range(const DecoderTables &model, const KvView &view, int32_t kv_head,
                        const int32_t *slots, int32_t n, const float *query_head,
                        float *output_head, float scale) {
  const int32_t vd = int32_t(model.v_head_dim);
  std::fill(output_head, output_head + vd, 0.0f);
  if (n <= 0) return;
  std::span<float> scores = step_scratch(tls_lowbit_scores, size_t(n));
  const float top =
      score_lowbit_keys(model, view, kv_head, slots, n, query_head, scores.data(), scale);
  const float total = exp_shifted(scores.data(), n, top);
  const float inverse = 1.0f / total;
  const int64_t heads = view.heads;
  if (model.kv_bits == 0) {
    for (int32_t i = 0; i < n; ++i) {
      const int64_t r = int64_t{slots[i]} * heads + kv_head;
      // One factor per slot combines its softmax probability with the scale of its int8 value row.
      const float w = view.value_scales[r] * (scores[i] * inverse);
      axpy_i8(w, view.value_i8 + r * vd, output_head, vd);
    }
    return;
  }
  int8_t levels[256];
  const uint64_t row_bytes = uint64_t(vd) * uint64_t(model.kv_bits) / 8;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t r = int64_t{slots[i]} * heads + kv_head;
    unpack_kv_codes(model, view.value_codes + uint64_t(r) * row_bytes, levels, vd);
    const float w = view.value_scales[r] * (scores[i] * inverse * model.kv_level_scale);
    axpy_i8(w, levels, output_head, vd);
  }
  // The sum was built from transformed values. Because the transform is linear, one pass over the
  // finished sum replaces one per slot; the normalised transform is its own inverse.
  fwht(output_head, vd);
  const float norm = 1.0f / std::sqrt(static_cast<float>(vd));
  for (int32_t j = 0; j < vd; ++j) output_head[j] *= norm;
}

namespace {

// Borrowed arguments for one parallel call. The struct lives on the caller's stack, so no worker
// may use it after that call returns.
struct AttendHeadsContext {
  const DecoderTables *model;
  const KvView *view;
  const int32_t *slots;
  int32_t n;
  const float *query;
  float *out;
  float scale;
};

void attend_heads_rows(const AttendHeadsContext &c, int32_t begin, int32_t end) {
  const int32_t hd = int32_t(c.model->head_dim), vd = int32_t(c.model->v_head_dim);
  // Consecutive query heads share a kv head: with 8 query heads and 2 kv heads the group is 4, so
  // head 5 reads kv head 1.
  const int32_t group = int32_t(c.model->n_heads) / c.view->heads;
  for (int32_t h = begin; h < end; ++h)
    attend_heads_range(*c.model, *c.view, h / group, c.slots, c.n, c.query + int64_t{h} * hd,
                       c.out + int64_t{h} * vd, c.scale);
}

void attend_heads_entry(void *context, int32_t begin, int32_t end) {
  attend_heads_rows(*static_cast<const AttendHeadsContext *>(context), begin, end);
}

}  // namespace

// Splits the work by query head. Each head writes its own v_head_dim floats of `out`, so the
// ranges do not overlap.
void parallel_attend_heads(const DecoderTables &model, ComputePool &pool, const KvView &view,
                           const int32_t *slots, int32_t n, const float *query, float *out,
                           float scale) {
  AttendHeadsContext context{&model, &view, slots, n, query, out, scale};
  const int32_t heads = int32_t(model.n_heads);
  if (parallel_for_runs_inline(pool, heads)) {
    attend_heads_rows(context, 0, heads);
    return;
  }
  parallel_for(pool, heads, attend_heads_entry, &context);
}

void attend(const DecoderTables &model, ComputePool &pool, const KvView &view, const int32_t *slots,
            int32_t n, const float *query, float *out, float scale) {
  // Query heads must share kv heads evenly; anything else has no defined reading.
  if (view.heads <= 0 || model.n_heads % uint32_t(view.heads) != 0) {
    std::fill(out, out + uint64_t(model.n_heads) * model.v_head_dim, 0.0f);
    return;
  }
  // The chunked path reads only uncoded int8 caches and is tried only for these head sizes. If it
  // declines, for instance because n is 0, the call below still fills `out`.
  if (model.kv_bits == 0 && cpu_feature_flag && model.head_dim % 16 == 0 &&
      model.v_head_dim % 4 == 0) {
    if (attend_i8(model, pool, view, slots, n, query, out, scale)) return;
  }
  parallel_attend_heads(model, pool, view, slots, n, query, out, scale);
}

}  // namespace velmor
