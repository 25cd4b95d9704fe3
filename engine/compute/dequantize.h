// Group-quantised weight rows turned back into floats.
//
// A stored group is level(code) x scale in the rotated domain; the weights are its
// normalised Walsh-Hadamard transform, which is its own inverse.
#pragma once

#include <cstdint>

#include "engine/format/checkpoint.h"

namespace velmor {

struct EngineModel;

// Unnormalised fast Walsh-Hadamard transform of n floats in place (n a power of two),
// natural (Sylvester) order: v becomes H x v.
void fwht(float *v, int32_t n);

// Writes the cols weights of `row` of a kind-3 tensor into out[0 .. cols), using the
// model's `weight_codebooks`, `codebook_offset` and `quant_block`. The tensor has
// passed the container checks and `row` < rows.
void dequantize_row(const EngineModel &model, const TensorView &tensor, uint32_t row, float *out);

}  // namespace velmor
