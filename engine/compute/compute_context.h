// What a compute kernel needs of a model and its run: the pool to spread work over,
// the activation records it writes, the code levels of the quantised weights and the
// group size. Kernels take this, never the model itself, so the compute layer knows
// nothing of the records above it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/compute_pool.h"

namespace velmor {

// Code levels of the quantised weights, fixed at binding.
struct WeightCodes {
  std::vector<float> weight_codebooks;  // 33 float levels
  int8_t codebook_i8[5][16] = {};       // widths 2, 3, 4, ternary, 1
  float codebook_scale[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  uint64_t codebook_offset[5] = {};
};

// Activation records of the quantised products: the single-row record (row, codes,
// one scale per group, one group's bytes) and the batched one. Capacity only grows.
struct ActivationScratch {
  std::vector<float> act_row;
  std::vector<float> act_scales;
  std::vector<float> batch_scales;
  std::vector<int8_t> act_codes;
  std::vector<int8_t> act_group_bytes;
  std::vector<int8_t> batch_codes;
};

// Rotary frequencies and their one-step cos/sin, fixed at binding.
struct RotaryTables {
  std::vector<float> rotary_freq;
  std::vector<float> rotary_cos;
  std::vector<float> rotary_sin;
};

// Per-position rotary angles of the current step, and the last position's, so that
// the next single position advances by one rotation instead of calling cos and sin.
struct RotaryAngles {
  std::vector<float> angle_cos;
  std::vector<float> angle_sin;
  std::vector<float> angle_last_cos;
  std::vector<float> angle_last_sin;
  int32_t angle_first_position = 0;
  int32_t angle_last_position = -2;
};

struct ComputeContext {
  ComputePool &pool;
  ActivationScratch &act;
  const WeightCodes &codes;
  int32_t quant_block = 0;
};

// The context of any record that carries a pool, the activation records and the code
// levels (the speech model, the text model, the test fixtures).
template <class Model>
ComputeContext compute_context(Model &model) {
  return {model.pool, model, model, static_cast<int32_t>(model.quant_block)};
}

}  // namespace velmor
