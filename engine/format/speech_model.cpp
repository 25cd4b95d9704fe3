#include "engine/format/speech_model.h"

namespace velmor {

void init_speech_model(EngineModel &model) { start_compute_pool(model.pool, default_pool_thread_count()); }

// Binding of the speech layout is not built yet: no speech checkpoint is accepted.
bool bind_speech_model(EngineModel &model, const uint8_t *image, uint64_t size) {
  if (!parse_checkpoint(model.view, image, size)) return false;
  return false;
}

void destroy_speech_model(EngineModel &model) {
  stop_compute_pool(model.pool);
  release_checkpoint_view(model.view);
  destroy_tokenizer(model.tokenizer);
  std::vector<std::string>().swap(model.language_codes);
  model.checkpoint_bytes = OwnedBytes{};
}

}  // namespace velmor
