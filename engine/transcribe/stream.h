// The live stream: a rolling buffer of the audio not yet trimmed, decoded again after
// every chunk. Words become final when two consecutive passes agree on them; committed
// audio is trimmed away so that later passes see what is undecided plus some context.
//
// A call works on a copy of the stream state and swaps it in only once its JSON is
// written, so a call that fails midway (out of memory) leaves the stream as it was.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/search/engine_word.h"

namespace velmor {

inline constexpr int64_t kStreamChunkSamples = 16000;      // chunk of an over-long call
inline constexpr int64_t kStreamBoundBeforePass = 480000;  // 30 s
inline constexpr int64_t kStreamBoundAfterPass = 320000;   // 20 s
inline constexpr double kStreamSentenceTrimSeconds = 15.0;

struct StreamState {
  std::vector<float> audio;  // its first sample lies at start_time
  StreamWords words;
  double start_time = 0.0;
  int32_t language = -1;
};

// Stream time of the end of the buffered audio.
double stream_end_time(const StreamState &state);

// Drops the buffered audio before stream time t and the committed words that end at or
// before the new start.
void trim_stream_buffer(StreamState &state, double t);

// When more than limit samples are buffered: trims to the last limit samples, or further
// up to the end of the last committed word.
void bound_stream_buffer(StreamState &state, int64_t limit);

// After a pass that committed words, with more than 15 s buffered: trims at the
// second-to-last sentence end among the committed words (the last committed word
// counting as one).
void trim_at_sentence_end(StreamState &state, std::string_view abbreviations);

}  // namespace velmor
