// The loaded models: the weights bound from a checkpoint joined with the run state
// that works on them. Each join is the lowest record that sees every layer's part: the
// weights come from format/, the compute pool and activation records from compute/,
// the encoder's buffers from audio/, the decoder's cache, cross memory and work rows
// from decoder/.
#pragma once

#include "engine/audio/encoder_state.h"
#include "engine/compute/compute_context.h"
#include "engine/decoder/decoder_state.h"
#include "engine/format/speech_model.h"
#include "engine/format/text_model.h"

namespace velmor {

// What one transcription mutates: the compute pool and activation records, the
// encoder's work buffers, and the decoder's KV states, cross memory and work rows.
// Every member owns its memory; the record frees all of it when it goes.
struct SpeechRunState : DecoderRunState, EncoderRunState, SpeechDecoderState {};

// A loaded speech model and its run state. The run state is destroyed first (its pool
// is joined and the beams' arenas unmapped while the weights are still there), then
// the weights and the file copy they point into.
struct EngineModel : SpeechWeights, SpeechRunState {};

// A loaded model is both the tables and the run state of its kernels.
inline ComputeContext compute_context(EngineModel &model) { return compute_context(model, model); }

// A loaded text model: its weights and the pool and activation records a run of it
// would use.
struct TextModel : TextWeights, DecoderRunState {};

// Clears the record (scales 1.0, rotary position marker -2, no KV plan, no layer
// records) and starts its compute pool; binding then fills the weights
// (bind_speech_model, bind_text_model in engine/model/binding.h).
void init_speech_model(EngineModel &model);
void init_text_model(TextModel &model);

}  // namespace velmor
