#include "engine/format/text_model.h"

namespace velmor {

void init_text_model(TextModel &model) { start_compute_pool(model.pool, default_pool_thread_count()); }

// Validation of the decoder layout is not built yet: no text checkpoint is accepted.
bool bind_text_model(TextModel &model, const uint8_t *image, uint64_t size) {
  if (!parse_checkpoint(model.view, image, size)) return false;
  return false;
}

void destroy_text_model(TextModel &model) {
  stop_compute_pool(model.pool);
  release_checkpoint_view(model.view);
  destroy_tokenizer(model.tokenizer);
  std::vector<std::vector<int32_t>>().swap(model.first_byte_index);
  model.checkpoint_bytes = OwnedBytes{};
}

void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count) {
  index.assign(count, {});
}

}  // namespace velmor
