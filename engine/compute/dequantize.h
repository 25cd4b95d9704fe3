// Group-quantised weight rows turned back into floats.
//
// A stored group is level(code) x scale in the rotated domain; the weights are its
// normalised Walsh-Hadamard transform, which is its own inverse.
#pragma once

#include <cstdint>

#include "engine/format/checkpoint.h"

namespace velmor {

// Unnormalised fast Walsh-Hadamard transform of n floats in place (n a power of two),
// natural (Sylvester) order: v becomes H x v.
void fwht(float *v, int32_t n);

// What decoding a quantised row needs of a model: its `weight_codebooks`, the five
// `codebook_offset` entries into them and its `quant_block`.
struct CodeLevels {
  const float *codebooks = nullptr;
  const uint64_t *offsets = nullptr;
  uint32_t quant_block = 0;
};

template <class Model>
CodeLevels code_levels(const Model &model) {
  return {model.weight_codebooks.data(), model.codebook_offset, model.quant_block};
}

// Writes the cols weights of `row` of a kind-3 tensor into out[0 .. cols). The tensor
// has passed the container checks and `row` < rows.
void dequantize_row(const CodeLevels &levels, const TensorView &tensor, uint32_t row, float *out);

}  // namespace velmor
