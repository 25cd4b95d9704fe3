// The second checkpoint kind: a decoder-only model that is loaded, validated and kept.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/format/checkpoint.h"
#include "engine/format/owned_bytes.h"
#include "engine/format/tokenizer.h"

namespace velmor {

struct TextModel {
  CheckpointView view;
  Tokenizer tokenizer;
  OwnedBytes checkpoint_bytes;
  std::vector<std::vector<int32_t>> first_byte_index;
  ComputePool pool;
};

void init_text_model(TextModel &model);
bool bind_text_model(TextModel &model, const uint8_t *image, uint64_t size);
void destroy_text_model(TextModel &model);
// Sets `index` to `count` empty lists.
void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count);

}  // namespace velmor
