// The beam search on the loaded model: cross memory from the encoder output, then the
// search over the model's decoder step and per-beam caches, then word timing.
#pragma once

#include <cstdint>

#include "engine/model/engine_model.h"
#include "engine/search/beam_search.h"

namespace velmor {

// Decodes `frames` encoder rows of d_model floats. `language` < 0 detects it. Reads the
// engine's phrase trie, which the caller brought up to date. False when the decoder
// could not run the pass (memory it could not get, sizes it refuses); `result` is then
// meaningless, and the model stays usable for the next pass.
bool beam_search_decode(DecodeResult &result, EngineModel &model, const float *encoder_rows,
                        int32_t frames, int32_t language, bool word_timestamps);

}  // namespace velmor
