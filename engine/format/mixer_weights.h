// The converted tensors of one mixer block: 13 f32 arrays in the model's
// `mixer_arena`, each the exact widening of its fp16 tensor in the same row-major
// order (element (r, c) of an [R, C] tensor at r x C + c).
#pragma once

#include <cstdint>

#include "engine/format/checkpoint.h"

namespace velmor {

struct SpeechWeights;

struct MixerWeights {
  const float *in_scale = nullptr;      // [M], first d used
  const float *gate_mul = nullptr;      // [M]
  const float *gate_bias = nullptr;     // [M]
  const float *mid_scale = nullptr;     // [M]
  const float *out_scale = nullptr;     // [M], first d used
  const float *kron_a1 = nullptr;       // [a, a]
  const float *kron_b1 = nullptr;       // [b, b]
  const float *kron_a2 = nullptr;       // [a, a]
  const float *kron_b2 = nullptr;       // [b, b]
  const float *kron_a3 = nullptr;       // [a, a]
  const float *kron_b3 = nullptr;       // [b, b]
  const float *router_w = nullptr;      // [d, 8]
  const float *router_basis = nullptr;  // [8, M]
};

// Floats one block takes in the arena: 5M + 3a^2 + 3b^2 + 8d + 8M, or 0 when the
// count does not fit in 64 bits.
uint64_t mixer_block_floats(uint64_t d, uint64_t m, uint64_t a, uint64_t b);

// Converts the 13 tensors from directory index `first` into slice `block` of the
// model's `mixer_arena`, which binding has sized for every block and whose shapes the
// layout check has confirmed.
MixerWeights prepare_mixer_weights(SpeechWeights &model, uint32_t first, uint32_t block);
// Converts the 13 tensors from `tensors` into `out`, one block's slice of an arena.
MixerWeights convert_mixer_block(const TensorView *tensors, float *out);

}  // namespace velmor
