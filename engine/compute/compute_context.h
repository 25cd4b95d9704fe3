// What a compute kernel needs of a model and its run: the pool to spread work over,
// the activation records it writes, the code levels of the quantised weights and the
// group size. Kernels take this, never the model itself, so the compute layer knows
// nothing of the records above it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/format/weight_codes.h"

namespace velmor {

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

// What every run of a decoder-family model mutates below its own layers: its compute
// pool, the activation records of the quantised products and the rotary angles of the
// current positions. It owns its memory; the pool's threads are joined when it goes.
struct DecoderRunState : ActivationScratch, RotaryAngles {
  ComputePool pool;
};

// The context of a model's tables (its code levels and group size) and a run state
// (its pool and activation records).
template <class Tables>
ComputeContext compute_context(const Tables &tables, DecoderRunState &run) {
  return {run.pool, run, tables, static_cast<int32_t>(tables.quant_block)};
}

}  // namespace velmor
