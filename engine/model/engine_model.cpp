/*
 * Brings a speech or text model record to the blank state binding starts from, through two helpers
 * both kinds share, and starts its compute pool last.
 */
#include "engine/model/engine_model.h"

#include "engine/compute/compute_pool.h"

namespace velmor {
namespace {

// The tables binding fills, as a fresh record has them.
void clear_decoder_tables(DecoderTables &tables) {
  tables.kv_level_scale = 1.0f;
  for (float &s : tables.codebook_scale) s = 1.0f;
  tables.kv_global_capacity = tables.kv_window = tables.kv_max_positions =
      tables.kv_local_capacity = 0;
  tables.ngram_memories.clear();
}

void start_run_state(DecoderRunState &run) {
  run.angle_last_position = -2;
  start_compute_pool(run.pool, default_pool_thread_count());
}

}  // namespace

void init_speech_model(EngineModel &model) {
  clear_decoder_tables(model);
  // Emptied explicitly, so a record that already held layers does not keep them beside the new
  // ones.
  model.decoder_layers.clear();
  model.encoder_layers.clear();
  start_run_state(model);
}

void init_text_model(TextModel &model) {
  clear_decoder_tables(model);
  model.decoder_layers.clear();
  start_run_state(model);
}

}  // namespace velmor
