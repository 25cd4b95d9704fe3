// Arabic speech through whisper.cpp: the one shared Whisper context, loaded on first use.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/speech/whisper_stream.h"

namespace brenvik {

// Routes keep whisper.cpp's and ggml's log output away from standard error; installed
// once per process by the speech worker.
void install_whisper_log_hooks();

// A whole recording of any length in Arabic.
Result<Transcript> transcribe_with_whisper(SpeechWorkerState &state, const float *samples,
                                           size_t count, bool want_words);

// The loaded context, or the model `{code}.bin` of the speech folder loaded now.
Result<std::shared_ptr<WhisperContext>> load_whisper_model(SpeechWorkerState &state,
                                                           std::string_view code);

// One Whisper pass: its non-empty segments.
Result<std::vector<SpeechSegment>> run_whisper(SpeechWorkerState &state, const float *samples,
                                               size_t count, std::string_view code);

// The live steps of an Arabic stream (opened by the first chunk) and its close.
Result<StreamUpdate> whisper_stream_chunk(SpeechWorkerState &state, const float *samples,
                                          size_t count, std::string_view code);
Result<StreamUpdate> whisper_finish(SpeechWorkerState &state);

}  // namespace brenvik
