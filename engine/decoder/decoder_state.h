// What the speech decoder mutates over one pass: the KV cache of the beams, the cross
// memory built from the encoder's output and the work rows of the step and of the
// n-gram lookups. Every member owns its memory and keeps its capacity from pass to
// pass.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/decoder/decoder_step.h"
#include "engine/decoder/ngram_memory.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct SpeechDecoderState {
  // The decoder cache: current_kv, the beams' states, slot tables and arena layout.
  KvCache kv_cache;
  // Cross memory of the current pass: rows [T][d], one layer's keys [T][h x hd] and
  // values [T][h x vd] while it is stored, and every decoder layer's buffer.
  std::vector<float> memory_rows;
  std::vector<float> memory_keys;
  std::vector<float> memory_values;
  std::vector<KvBuffer> cross_memories;
  int32_t memory_positions = 0;
  bool memory_ready = false;  // filled for the current active layers
  DecoderWork decoder_work;
  NgramWork ngram_work;
};

}  // namespace velmor
