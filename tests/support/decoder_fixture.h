// Hand-built EngineModel records for the decoder's store and attention tests: the
// dimensions, KV code tables and ring plan a bound checkpoint would give, without the
// weights.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model/engine_model.h"

namespace velmor::testing {

struct DecoderShape {
  uint32_t n_layers = 2;
  uint32_t n_heads = 4;
  uint32_t n_kv_heads = 2;
  uint32_t head_dim = 64;
  uint32_t v_head_dim = 64;
  uint32_t d_model = 64;
  int32_t kv_bits = 0;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t qkv_conv_taps = 0;
  uint32_t ngram_layer_count = 0;
  int32_t kv_global_capacity = 160;
  int32_t kv_window = 0;
  int32_t pool_threads = 1;
};

// Fills the model's dimensions, code tables (Gaussian quantiser levels for widths 2,
// 3 and 4), KV thresholds and plan values, and starts its pool.
void configure_decoder_model(EngineModel &model, const DecoderShape &shape);

// Deterministic pseudo-random floats in [-amplitude, amplitude).
std::vector<float> random_floats(uint32_t seed, size_t count, float amplitude = 1.0f);

}  // namespace velmor::testing
