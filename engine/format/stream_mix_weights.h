// The weights of one layer's residual stream mixing, as views into the model.
//
// The scalars and biases stay fp16 in the file copy and are widened where they are
// used (load_fp16 in engine/format/fp16.h). The projections were requantised at load
// into int8 rows of S x d codes with one f32 scale per row (w ~ scale x code), held by
// the model's `decoder_mix_codes` / `encoder_mix_codes` and their scale vectors.
#pragma once

#include <cstdint>

namespace velmor {

struct StreamMixWeights {
  const uint8_t *alpha_pre = nullptr;   // one fp16 value
  const uint8_t *alpha_post = nullptr;  // one fp16 value
  const uint8_t *alpha_res = nullptr;   // one fp16 value
  const uint8_t *bias_pre = nullptr;    // S fp16 values
  const uint8_t *bias_post = nullptr;   // S fp16 values
  const uint8_t *bias_res = nullptr;    // S x S fp16 values, entry (i, j) at i x S + j
  const int8_t *proj_pre = nullptr;     // S rows of S x d codes
  const int8_t *proj_post = nullptr;    // S rows of S x d codes
  const int8_t *proj_res = nullptr;     // S x S rows; row i x S + j belongs to entry (i, j)
  const float *proj_pre_scales = nullptr;
  const float *proj_post_scales = nullptr;
  const float *proj_res_scales = nullptr;
};

}  // namespace velmor
