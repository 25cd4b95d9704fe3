// Arabic speech through whisper.cpp: the one shared Whisper context, loaded on first use.
#pragma once

#include <cstddef>

#include "pipeline/core/error.h"
#include "pipeline/speech/speech_worker.h"

namespace brenvik {

// Routes keep whisper.cpp's and ggml's log output away from standard error; installed
// once per process by the speech worker.
void install_whisper_log_hooks();

// A whole recording of any length in Arabic.
Result<Transcript> transcribe_with_whisper(SpeechWorkerState &state, const float *samples,
                                           size_t count, bool want_words);

}  // namespace brenvik
