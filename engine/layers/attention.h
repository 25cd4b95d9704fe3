// Scaled dot-product attention of one query row (all heads of one position) over a
// listed set of slots of a KV store, and the encoder's query/key preparation.
//
// Two kernels, chosen per call by `attend`:
// - attend_i8 (int8 stores, fast path): keys in chunks of at most 256 slots scored
//   with int8 dot products, values weighted with int8 dot products over the
//   transposed value columns (weights as 21-bit fixed point in three 7-bit digits),
//   chunk softmaxes merged exactly;
// - the per-head kernel (every store form, coded included).
// There is no mask: a slot that must not be attended is absent from the list. Callers
// guarantee each listed slot holds data and occurs once.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/compute/compute_pool.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct DecoderTables;
struct RotaryAngles;

// What prepare_qk_range needs for one encoder layer: row t of each projection at
// rows + t x stride floats.
struct PrepareQkContext {
  const DecoderTables *model = nullptr;
  const RotaryAngles *angles = nullptr;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t v_head_dim = 0;
  const uint8_t *q_norm = nullptr;  // fp16 [head_dim]
  const uint8_t *k_norm = nullptr;  // fp16 [head_dim]
  float *query_rows = nullptr;
  int64_t query_stride = 0;
  float *key_rows = nullptr;
  int64_t key_stride = 0;
  float *value_rows = nullptr;
  int64_t value_stride = 0;
  KvView view;
};

// For encoder positions [begin, end): normalises and rotates every query head in
// place, normalises and rotates every key head and stores it with its value head at
// slot t. The rotary rows come from `angles`.
void prepare_qk_range(const PrepareQkContext &context, int32_t begin, int32_t end);
void prepare_qk_entry(void *context, int32_t begin, int32_t end);

// Writes the whole output row (n_heads x v_head_dim) of attention over `slots`.
void attend(const DecoderTables &model, ComputePool &pool, const KvView &view, const int32_t *slots,
            int32_t n, const float *query, float *out, float scale);

// The int8 kernel; true when it handled the call (false for an empty list).
bool attend_i8(const DecoderTables &model, ComputePool &pool, const KvView &view,
               const int32_t *slots, int32_t n, const float *query, float *out, float scale);

// How attend_i8 cuts n slots into chunks of at most 256.
struct ChunkPlan {
  int32_t chunks = 0;
  int32_t chunk_len = 0;
};
ChunkPlan plan_attention_chunks(int32_t thread_count, bool nested, int32_t kv_heads, int32_t n);

// Shared state of one attend_i8 dispatch; chunk jobs are taken from `next_job`.
struct AttendBlocksContext {
  const DecoderTables *model = nullptr;
  const KvView *view = nullptr;
  const int32_t *slots = nullptr;
  int32_t n = 0;
  int32_t group = 0;
  int32_t chunks = 0;
  int32_t chunk_len = 0;
  int32_t jobs = 0;
  const int8_t *query_codes = nullptr;  // n_heads x head_dim
  const float *query_scales = nullptr;  // n_heads, attention scale included
  float *partials = nullptr;            // (v_head_dim + 2) per (job, group member)
  std::atomic<int32_t> next_job{0};
};
void attend_blocks_range(AttendBlocksContext &context, int32_t begin, int32_t end);
void attend_blocks_entry(void *context, int32_t begin, int32_t end);
void parallel_attend_blocks(ComputePool &pool, AttendBlocksContext &context);

// The per-head kernel: one query head against kv head `kv_head`.
void attend_heads_range(const DecoderTables &model, const KvView &view, int32_t kv_head,
                        const int32_t *slots, int32_t n, const float *query_head,
                        float *output_head, float scale);
void parallel_attend_heads(const DecoderTables &model, ComputePool &pool, const KvView &view,
                           const int32_t *slots, int32_t n, const float *query, float *out,
                           float scale);

// Writes scale x (query head . key of slot i) for the n slots to scores[0 .. n) in
// either store form and returns their maximum (-1e30 when n = 0).
float score_lowbit_keys(const DecoderTables &model, const KvView &view, int32_t kv_head,
                        const int32_t *slots, int32_t n, const float *query_head, float *scores,
                        float scale);

// out[row x 256 + i] = key scale of slot i x query scale of the row x (int8 query row .
// key row of slot i), for m <= 256 slots.
void score_key_rows(const int8_t *query_rows, const float *query_scales, int32_t rows,
                    int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                    const float *key_scales, int64_t scale_stride, const int32_t *slots, int32_t m,
                    float *out);

// For each of `count` components (a multiple of 4), with V_j the int8 row at
// rows + j x stride: out[j] = (16384 D_hi + 128 D_mid + D_lo) x factor, D the exact
// int32 dot products of the three digit arrays with V_j over `length` (a multiple of
// 16) bytes.
void sum_weighted_values(const int8_t *hi, const int8_t *mid, const int8_t *lo, int32_t length,
                         const int8_t *rows, int64_t stride, int32_t count, float *out,
                         float factor);

}  // namespace velmor
