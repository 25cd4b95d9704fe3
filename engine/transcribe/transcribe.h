// Transcription passes behind the C interface: whole recordings and the live stream.
// The entries have checked the model, the audio and the output buffer; language is
// an index into the model's language list or -1 to detect it.
#pragma once

#include <cstdint>

namespace velmor {

int transcribe_audio(const float *samples, int32_t n_samples, int32_t language,
                     const char *phrases, bool word_timestamps, char *out, int32_t out_cap);
int stream_transcribe_process(const float *samples, int32_t n_samples, int32_t language,
                              const char *phrases, char *out, int32_t out_cap);
int stream_transcribe_stop(char *out, int32_t out_cap);

}  // namespace velmor
