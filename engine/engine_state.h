// The engine's process-wide state. Unlocked: the C interface is called from one
// thread at a time, and nothing of the engine runs between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/engine_model.h"
#include "engine/search/engine_word.h"

namespace velmor {

// Owning; replaced by velmor_load and deliberately never torn down at process exit,
// when the pool's threads could no longer be joined safely.
extern EngineModel *speech_model;
extern TextModel *text_model;
// Advanced by every speech-model load attempt, successful or not, so that caches of
// model-derived data never match a model they were not built for.
extern uint64_t speech_model_serial;

extern std::string last_error;
extern std::vector<float> stream_audio;
extern StreamWords stream_words;
extern double stream_start_time;
extern int32_t stream_language;

// Empties the stream: its audio, its three word lists (storage freed), its times and
// its language.
void reset_stream_state();

// Index of `code` in the speech model's language list; -1 for null or "" (detect);
// -2, with last_error set to "unknown language <code>", when it is not listed.
int32_t find_language_index(const char *code);

// Copies min(L, out_cap - 1) bytes of `text` and a NUL into `out` (out_cap >= 1).
void write_output(std::string_view text, char *out, int32_t out_cap);

// True when the checkpoint carries a SpeechConfig-shaped tensor.
bool is_speech_checkpoint(const CheckpointView &view);

}  // namespace velmor
