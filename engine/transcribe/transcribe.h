// Transcription behind the C interface: whole recordings and the live stream.
//
// The entries have checked the model, the audio and the output buffer; `language` is an
// index into the model's language list or -1 to detect it. A recording of at most 30 s
// is one pass. A longer one is decoded in windows of at most 30 s, each cut after its
// last sentence end that is not too close to the window's end; the next window starts
// at the cut, and the words both windows decode at the seam are kept once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/engine_word.h"
#include "engine/transcribe/network_pass.h"
#include "engine/transcribe/pass.h"

namespace velmor {

inline constexpr int64_t kSampleRate = 16000;
inline constexpr int64_t kWindowSamples = 480000;  // 30 s

// Seconds of a sample count, and the sample count of a time (halves away from zero;
// not-a-number gives 0, out-of-range values saturate).
inline double samples_to_seconds(int64_t count) { return static_cast<double>(count) * 6.25e-5; }
int64_t seconds_to_samples(double seconds);

// Writes the result JSON to out and returns the transcript's token count. The plain
// text goes to text_out when given.
int64_t transcribe_audio(const float *samples, int32_t n_samples, int32_t language,
                         const char *phrases, bool word_timestamps, std::string_view key_prefix,
                         std::string *text_out, char *out, int32_t out_cap,
                         const PassProvider &passes = network_pass_provider());

// Rebuilds state.pass_words from one pass's words (times relative to the pass's first
// sample, which lies at `offset` seconds): words starting 0.1 s or more before
// commit_time are dropped, and a leading repeat of up to 5 committed words is removed.
void merge_window_words(StreamWords &state, const std::vector<EngineWord> &words, double offset);

// Where a window of `length` seconds that is not the last one is cut, in seconds from
// its start: after the last sentence end at least 0.5 s before its end when that lies
// at 0.4 of the window or later, else after the last word ending at least 1 s before
// its end, else at its end.
double window_cut(const std::vector<EngineWord> &words, double length,
                  std::string_view abbreviations);

int stream_transcribe_process(const float *samples, int32_t n_samples, int32_t language,
                              const char *phrases, char *out, int32_t out_cap,
                              const PassProvider &passes = network_pass_provider());
int stream_transcribe_stop(char *out, int32_t out_cap);

}  // namespace velmor
