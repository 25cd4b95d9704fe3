// The decoder's cross-attention memory: the audio encoder's output rows plus a gated
// sinusoid of their positions, projected once per pass into every decoder layer's
// keys and values (all query heads, no grouping) and held in one KvBuffer per layer.
// The memory lives in the decoder's run state (memory_rows, memory_keys, memory_values,
// cross_memories) and stays valid until the next preparation.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/compute_context.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct DecoderTables;
struct SpeechWeights;
struct SpeechDecoderState;

// Builds the memory from T encoder rows of d_model floats. False, with the memory
// marked not ready, when T is negative or the sizes do not fit; the steps then refuse
// to run until a later preparation succeeds.
bool prepare_cross_memory(const SpeechWeights &model, DecoderRunState &run,
                          SpeechDecoderState &decoder, const float *encoder_rows, int32_t T);

// Appends, head by head, the softmax over the T memory positions of the query row q
// (n_heads x head_dim, already normalised) against the memory in `view`: h x T values.
void record_cross_weights(const DecoderTables &model, const KvView &view, int32_t T, const float *q,
                          std::vector<float> &capture, float scale);

}  // namespace velmor
