// Tables fixed when a decoder-family checkpoint is bound that the kernels below the
// model read: the code levels of the quantised weights and the rotary frequencies.
#pragma once

#include <cstdint>
#include <vector>

namespace velmor {

// Code levels of the quantised weights, fixed at binding.
struct WeightCodes {
  std::vector<float> weight_codebooks;  // 33 float levels
  int8_t codebook_i8[5][16] = {};       // widths 2, 3, 4, ternary, 1
  float codebook_scale[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  uint64_t codebook_offset[5] = {};
};

// Rotary frequencies and their one-step cos/sin, fixed at binding.
struct RotaryTables {
  std::vector<float> rotary_freq;
  std::vector<float> rotary_cos;
  std::vector<float> rotary_sin;
};

}  // namespace velmor
