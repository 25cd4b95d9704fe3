// Hashed n-gram memory of the decoder layers listed in `ngram_layers`.
//
// For every position each of H hash heads hashes the last n tokens (n per group of
// heads) into one row of its part of a group-quantised table; the H rows side by side
// from the start of a d_model-wide row are projected to a key and a value. The key
// gates the layer's hidden row by a scalar; the value is smoothed by a short dilated
// causal convolution over the values of earlier positions, which live per hypothesis
// as int8 rows (one scale per 32 values) in the n-gram region of its KV arena.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/compute_context.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct DecoderTables;
struct NgramMemoryWeights;

// Work rows of the lookups; capacity only grows.
struct NgramWork {
  std::vector<float> concat_rows;  // [J][d]: the heads' table rows side by side
  std::vector<float> table_row;    // one dequantised table row
  std::vector<float> value_rows;   // [J][d]: value projections before the convolution
};

// False when the model's n-gram memory cannot be laid out: H x Q wider than d_model
// (the heads' rows would run past the concatenated row), or a head or group count
// the hash cannot split. The binder refuses such a checkpoint.
bool check_ngram_memory_layout(const DecoderTables &model);

// The hash of head u over the tokens at q, q - 1, ..., q - n + 1 (tokens before
// position 0 read as 0), after the final xor-shift.
uint32_t ngram_hash(const DecoderTables &model, int32_t head, const int32_t *history, int32_t q);
// Table row head u reads at position q, or -1 when its n-gram would reach before
// position 0 (its slice is then zero).
int64_t ngram_table_row(const DecoderTables &model, int32_t head, const int32_t *history,
                        int32_t q);

// Lookup of memory m for the positions p .. token_history.size - 1 of the current
// state (J rows): key_out and value_out get J x d floats; the cache rows of those
// positions are written. False, with empty outputs, when the memory, its weights or
// the current arena are missing.
bool lookup_ngram_memory(const DecoderTables &model, DecoderRunState &run, KvCache &cache,
                         NgramWork &work, int32_t m, int32_t p, std::vector<float> &key_out,
                         std::vector<float> &value_out);

// Steps of a lookup, exposed for their tests.
// Concatenated rows of positions p .. p + J - 1 into rows[J][d].
void gather_ngram_rows(const DecoderTables &model, const NgramMemoryWeights &memory,
                       const std::vector<int32_t> &history, int32_t p, int32_t rows_count,
                       float *rows, std::vector<float> &table_row);
// Stores value rows [J][d] of positions p .. as int8 cache rows of memory m.
void cache_ngram_values(const DecoderTables &model, KvCache &cache, int32_t m, int32_t p,
                        int32_t rows_count, const float *values);
// The dilated causal convolution over the cached values into out[J][d].
void convolve_ngram_values(const DecoderTables &model, const KvCache &cache,
                           const NgramMemoryWeights &memory, int32_t m, int32_t p,
                           int32_t rows_count, float *out);

// The gated add of one memory's value rows to the items' residual rows.
struct NgramGateContext {
  int32_t d = 0;
  const float *layer_inputs = nullptr;  // x0 [items][d]
  const float *keys = nullptr;          // the memory's key rows [items][d]
  const float *values = nullptr;        // the memory's value rows [items][d]
  int32_t memory = 0;
  float *residuals = nullptr;  // x0' [items][d], updated
};
void ngram_memory_gate_rows(const NgramGateContext &context, int32_t begin, int32_t end);
void ngram_memory_gate_entry(void *context, int32_t begin, int32_t end);

}  // namespace velmor
