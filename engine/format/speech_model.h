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
