// The loaded speech model: the checkpoint view of the engine's copy of the file, the
// records bound from it, its tokenizer, language list and compute pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/format/checkpoint.h"
#include "engine/format/owned_bytes.h"
#include "engine/format/tokenizer.h"

namespace velmor {

struct EngineModel {
  CheckpointView view;
  uint32_t language_token_base = 0;

  // Code levels of the quantised weights (filled at binding).
  std::vector<float> weight_codebooks;   // 33 float levels
  int8_t codebook_i8[5][16] = {};        // widths 2, 3, 4, ternary, 1
  float codebook_scale[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  uint64_t codebook_offset[5] = {};

  // Activation records of the quantised products; capacity only grows.
  std::vector<float> act_row;
  std::vector<float> act_scales;
  std::vector<float> batch_scales;
  std::vector<int8_t> act_codes;
  std::vector<int8_t> act_group_bytes;
  std::vector<int8_t> batch_codes;

  // Rotary tables: frequencies at binding, per-position angles at run time.
  std::vector<float> rotary_freq;
  std::vector<float> rotary_cos;
  std::vector<float> rotary_sin;
  std::vector<float> angle_cos;
  std::vector<float> angle_sin;
  std::vector<float> angle_last_cos;
  std::vector<float> angle_last_sin;
  int32_t angle_first_position = 0;
  int32_t angle_last_position = -2;

  Tokenizer tokenizer;
  std::vector<std::string> language_codes;
  OwnedBytes checkpoint_bytes;
  ComputePool pool;
};

// Clears the record and starts its compute pool.
void init_speech_model(EngineModel &model);
// Binds the record to the image (the engine's own copy); false when the checkpoint is
// not a complete speech model.
bool bind_speech_model(EngineModel &model, const uint8_t *image, uint64_t size);
// Stops the pool and frees every member.
void destroy_speech_model(EngineModel &model);

}  // namespace velmor
