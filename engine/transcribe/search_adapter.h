// The beam search's decoder interface bound to a loaded speech model: the decoder step
// over the model's per-beam caches and the KV state operations on them.
#pragma once

#include "engine/model/engine_model.h"
#include "engine/search/search_decoder.h"

namespace velmor {

// The callables keep references to `model` and `failed`: use them only while both
// live. Any operation that cannot run soundly (a cache that cannot be mapped, a slot
// outside the model's states, a step the decoder refuses, an exhausted allocation)
// sets `failed`; from then on the steps return no logits, so the search stops at
// once, and the pass is to be reported as failed. The model stays usable: the next
// pass starts with a fresh reset.
SearchDecoder search_decoder_of(EngineModel &model, bool &failed);

}  // namespace velmor
