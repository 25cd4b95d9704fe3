/*
 * Hashes the last few tokens of a history into rows of a table and turns them into one key and one
 * value row per position. lookup_ngram_memory runs the path: it gathers the table rows of the
 * heads, projects them to keys and raw values, stores the values as 8-bit codes in the cache's
 * ring, and convolves them from there with earlier positions. The gate functions run later, inside
 * the layer, and add the values to the residual. The slot tables have to cover the looked-up
 * positions before a lookup, or the convolution skips them.
 */
#include "engine/decoder/ngram_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/compute_pool.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/matvec.h"
#include "engine/compute/matvec_multi.h"
#include "engine/compute/quantize.h"
#include "engine/compute/scratch.h"
#include "engine/format/speech_model.h"

namespace velmor {

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9u;
constexpr uint32_t kFnvPrime = 16777619u;
// Each run of 32 cached values has its own scale, so the layout check demands a width divisible by
// it.
constexpr int32_t kCacheBlock = 32;

// prime^k mod 2^32 by squaring: k steps of xor-with-zero then multiply.
uint32_t prime_power(uint64_t k) {
  uint32_t result = 1, base = kFnvPrime;
  while (k != 0) {
    // For k = 5, binary 101, the first and the fourth power of the prime are multiplied. k = 0
    // gives 1, and unsigned wraparound supplies the modulus.
    if (k & 1u) result *= base;
    base *= base;
    k >>= 1;
  }
  return result;
}

int32_t matrix_width(const TensorView &view) { return view.bits == 0 ? 4 : view.bits; }

void project_rows(const DecoderTables &model, DecoderRunState &run,
                  const NgramMemoryWeights &memory, const float *rows, int32_t count, float *keys,
                  float *values) {
  const int32_t d = static_cast<int32_t>(model.d_model);
  if (count == 1) {
    // One activation quantisation serves both projections.
    const int32_t groups = quantize_activation_row(compute_context(model, run), rows, d,
                                                   matrix_width(*memory.key_proj));
    const TensorView *matrices[2] = {memory.key_proj, memory.value_proj};
    float *outputs[2] = {keys, values};
    matvec_quantized_multi(compute_context(model, run), matrices, outputs, 2, groups);
    return;
  }
  const int32_t groups = quantize_activation_rows(compute_context(model, run), rows, d, count);
  const TensorView *matrices[2] = {memory.key_proj, memory.value_proj};
  float *outputs[2] = {keys, values};
  matmul_batched_multi(compute_context(model, run), matrices, outputs, 2, count, groups);
}

const std::vector<int32_t> &position_table(const DecoderTables &model, const KvCache &cache) {
  return model.kv_window != 0 ? cache.local_slots : cache.global_slots;
}

}  // namespace

bool check_ngram_memory_layout(const DecoderTables &model) {
  if (model.ngram_layer_count == 0) return true;
  const uint64_t heads = model.ngram_heads, groups = model.ngram_order_groups;
  if (heads == 0 || groups == 0 || groups > 4 || heads % groups != 0) return false;
  if (model.ngram_rows == 0 || model.d_model % kCacheBlock != 0) return false;
  // Heads lie side by side in one row of d_model values: 8 heads of width 64 just fill 512. The
  // product is taken in 64 bits to keep it from wrapping.
  return heads * uint64_t{model.ngram_row_width} <= model.d_model;
}

namespace {

// Heads per order group, and the group of head u; a header the layout check refuses
// still gives indices inside the order table.
uint32_t heads_per_group(const DecoderTables &model) {
  const uint32_t groups = std::max(model.ngram_order_groups, 1u);
  return std::max(model.ngram_heads / groups, 1u);
}

uint32_t group_of(const DecoderTables &model, uint32_t u) {
  // With 8 heads in 4 groups there are 2 heads to a group, and head 5 falls into group 2.
  return std::min(u / heads_per_group(model), 3u);
}

}  // namespace

uint32_t ngram_hash(const DecoderTables &model, int32_t head, const int32_t *history, int32_t q) {
  const uint32_t per_group = heads_per_group(model);
  const uint32_t stride = model.ngram_seed_stride != 0 ? model.ngram_seed_stride : per_group;
  const uint32_t u = static_cast<uint32_t>(head);
  const uint32_t g = group_of(model, u);
  const uint32_t order = model.ngram_orders[g];
  // Gives the heads different starting values, so that the same tokens lead them to different
  // hashes. With 2 heads per group and a stride of 2, head 5 gets the factor 2 * 2 + 1 + 1 = 6.
  uint32_t h = (g * stride + u % per_group + 1u) * kGoldenRatio;
  // Newest token first; positions before 0 hold token 0, whose xor changes nothing.
  const int64_t oldest = int64_t{q} - order + 1;
  for (int64_t i = q; i >= std::max<int64_t>(oldest, 0); --i)
    h = (h ^ static_cast<uint32_t>(history[i])) * kFnvPrime;
  // Counts the steps that fall before position 0. With order 4 and q = 1 the loop takes entries 1
  // and 0, and two multiplications remain for -1 and -2; a negative q leaves all of them.
  const int64_t zero_steps = q < 0 ? int64_t{order} : std::max<int64_t>(-oldest, 0);
  h *= prime_power(static_cast<uint64_t>(zero_steps));
  return h ^ (h >> 15);
}

int64_t ngram_table_row(const DecoderTables &model, int32_t head, const int32_t *history,
                        int32_t q) {
  const uint32_t order = model.ngram_orders[group_of(model, static_cast<uint32_t>(head))];
  // A history shorter than the order has no row: order 3 gives -1 for q = 1 and a row from q = 2
  // on.
  if (int64_t{q} < int64_t{order} - 1 || model.ngram_rows == 0) return -1;
  const uint32_t h = ngram_hash(model, head, history, q);
  // Each head owns ngram_rows consecutive table rows; with 1000 of them, head 2 and a remainder of
  // 7 lead to row 2007.
  return int64_t{h % model.ngram_rows} + int64_t{model.ngram_rows} * head;
}

void gather_ngram_rows(const DecoderTables &model, const NgramMemoryWeights &memory,
                       const std::vector<int32_t> &history, int32_t p, int32_t rows_count,
                       float *rows, std::vector<float> &table_row) {
  const int64_t d = model.d_model, width = model.ngram_row_width;
  const int32_t heads = static_cast<int32_t>(model.ngram_heads);
  const int64_t table_rows = memory.table->dims[0];
  table_row.resize(std::max<size_t>(memory.table->dims[1], 1));
  // Zeros stay wherever a head has no row, its index lies past the table, or the table is narrower
  // than the head's slice.
  std::fill(rows, rows + rows_count * d, 0.0f);
  for (int32_t r = 0; r < rows_count; ++r) {
    const int32_t q = p + r;
    float *row = rows + r * d;
    for (int32_t u = 0; u < heads; ++u) {
      // A slice that would run past the row is never written.
      if ((int64_t{u} + 1) * width > d) break;
      const int64_t index = ngram_table_row(model, u, history.data(), q);
      if (index < 0 || index >= table_rows) continue;
      dequantize_row(code_levels(model), *memory.table, static_cast<uint32_t>(index),
                     table_row.data());
      std::copy(table_row.begin(),
                table_row.begin() + std::min<int64_t>(width, memory.table->dims[1]),
                row + u * width);
    }
  }
}

void cache_ngram_values(const DecoderTables &model, KvCache &cache, int32_t m, int32_t p,
                        int32_t rows_count, const float *values) {
  if (cache.ngram_cache == nullptr) return;
  const int64_t d = model.d_model, blocks = d / kCacheBlock;
  for (int32_t r = 0; r < rows_count; ++r) {
    const int32_t slot = slot_of(p + r, model.kv_local_capacity, cache.sink_positions);
    if (slot < 0 || slot >= cache.ngram_cache_rows) continue;
    // Memories lie one after the other: with 512 cache rows, memory 1 and slot 10 use row 522.
    const int64_t row = int64_t{m} * cache.ngram_cache_rows + slot;
    int8_t *codes = cache.ngram_cache + row * d;
    float *scales = cache.ngram_cache_scales + row * blocks;
    const float *v = values + r * d;
    for (int64_t b = 0; b < blocks; ++b)
      scales[b] = quantize_row_i8(v + b * kCacheBlock, kCacheBlock, codes + b * kCacheBlock);
  }
}

void convolve_ngram_values(const DecoderTables &model, const KvCache &cache,
                           const NgramMemoryWeights &memory, int32_t m, int32_t p,
                           int32_t rows_count, float *out) {
  const int64_t d = model.d_model, blocks = d / kCacheBlock;
  std::fill(out, out + rows_count * d, 0.0f);
  if (cache.ngram_cache == nullptr) return;
  const std::vector<int32_t> &table = position_table(model, cache);
  // Capped by what taps really holds: 1536 values at d = 512 allow 3 taps even if the model names
  // 4.
  const int64_t taps = std::min<int64_t>(model.ngram_conv_taps,
                                         int64_t(memory.taps.size()) / std::max<int64_t>(d, 1));
  const int64_t dilation = model.ngram_conv_dilation;
  for (int32_t r = 0; r < rows_count; ++r) {
    const int64_t q = int64_t{p} + r;
    float *o = out + r * d;
    for (int64_t i = 0; i < taps; ++i) {
      // With q = 10, dilation 2 and 3 taps the positions read are 10, 8 and 6.
      const int64_t e = q - dilation * i;
      if (e < 0) break;  // every later tap reaches further back
      const int32_t slot =
          slot_of(static_cast<int32_t>(e), model.kv_local_capacity, cache.sink_positions);
      // A ring slot may by now belong to another position; the table tells which, and a mismatch
      // drops the tap instead of mixing in a foreign value.
      if (slot < 0 || size_t(slot) >= table.size() || slot >= cache.ngram_cache_rows ||
          table[size_t(slot)] != e)
        continue;
      const int64_t row = int64_t{m} * cache.ngram_cache_rows + slot;
      const int8_t *codes = cache.ngram_cache + row * d;
      const float *scales = cache.ngram_cache_scales + row * blocks;
      const float *tap = memory.taps.data() + i * d;
      for (int64_t j = 0; j < d; ++j) {
        const float value = static_cast<float>(codes[j]) * scales[j / kCacheBlock];
        o[j] = std::fma(tap[j], value, o[j]);
      }
    }
  }
}

bool lookup_ngram_memory(const DecoderTables &model, DecoderRunState &run, KvCache &cache,
                         NgramWork &work, int32_t m, int32_t p, std::vector<float> &key_out,
                         std::vector<float> &value_out) {
  key_out.clear();
  value_out.clear();
  if (m < 0 || uint32_t(m) >= model.ngram_layer_count || size_t(m) >= model.ngram_memories.size())
    return false;
  const NgramMemoryWeights &memory = model.ngram_memories[size_t(m)];
  if (memory.table == nullptr || memory.key_proj == nullptr || memory.value_proj == nullptr)
    return false;
  if (!check_ngram_memory_layout(model) || cache.ngram_cache == nullptr) return false;
  const std::vector<int32_t> &history = cache.current_kv.token_history;
  if (p < 0 || size_t(p) > history.size()) return false;
  // One row for every token from p on: 12 tokens with p = 11 give 1 row, with p = 0 all 12. With p
  // at the end the call succeeds with empty outputs.
  const int32_t count = static_cast<int32_t>(history.size()) - p;
  if (count == 0) return true;
  const size_t d = model.d_model;
  work.concat_rows.resize(size_t(count) * d);
  gather_ngram_rows(model, memory, history, p, count, work.concat_rows.data(), work.table_row);
  key_out.resize(size_t(count) * d);
  work.value_rows.resize(size_t(count) * d);
  project_rows(model, run, memory, work.concat_rows.data(), count, key_out.data(),
               work.value_rows.data());
  // Must come before the convolution, whose first tap reads the looked-up position back from the
  // cache. The current value is thus rounded to 8 bits just like the earlier ones.
  cache_ngram_values(model, cache, m, p, count, work.value_rows.data());
  value_out.resize(size_t(count) * d);
  convolve_ngram_values(model, cache, memory, m, p, count, value_out.data());
  return true;
}

void ngram_memory_gate_rows(const NgramGateContext &c, int32_t begin, int32_t end) {
  const int64_t d = c.d;
  std::span<float> a = scratch(tls_memory_key, size_t(d));
  std::span<float> b = scratch(tls_memory_query, size_t(d));
  const float dimension = static_cast<float>(d);
  for (int32_t item = begin; item < end; ++item) {
    const float *x0 = c.layer_inputs + item * d;
    const float *k = c.keys + item * d;
    const float *v = c.values + item * d;
    float *residual = c.residuals + item * d;
    float x_squares = 0.0f, k_squares = 0.0f;
    for (int64_t j = 0; j < d; ++j) {
      x_squares += x0[j] * x0[j];
      k_squares += k[j] * k[j];
    }
    // The small constant keeps an all-zero row from dividing by zero.
    const float x_norm = std::sqrt(x_squares / dimension + 1e-6f);
    const float k_norm = std::sqrt(k_squares / dimension + 1e-6f);
    float z = 0.0f;
    for (int64_t j = 0; j < d; ++j) {
      a[j] = x0[j] / x_norm;
      b[j] = k[j] / k_norm;
      z += a[j] * b[j];
    }
    // For d = 256, rows of equal direction give z near 256, an exponent of -16 and a gate of
    // almost 1; z = 0 gives 0.5, and opposite rows nearly 0.
    const float gate = 1.0f / (1.0f + std::exp(-z / std::sqrt(dimension)));
    for (int64_t j = 0; j < d; ++j) residual[j] = std::fma(v[j], gate, residual[j]);
  }
}

void ngram_memory_gate_entry(void *context, int32_t begin, int32_t end) {
  ngram_memory_gate_rows(*static_cast<const NgramGateContext *>(context), begin, end);
}

}  // namespace velmor
