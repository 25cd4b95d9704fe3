// The Arabic live stream: repeated Whisper passes over a growing buffer, committing the
// segments that have become stable.
//
// The arithmetic here knows nothing of whisper.cpp: a pass is whatever
// `SegmentProvider` answers, so the commit rule runs the same on the real model and on
// scripted segments.
#pragma once

#include "core/unicode_text.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/speech/transcript.h"

namespace brenvik {

// One segment of a Whisper pass; seconds from the start of the audio of the pass.
struct SpeechSegment {
  std::string text;  // trimmed, never empty
  float start = 0;
  float end = 0;
  bool operator==(const SpeechSegment &) const = default;
};

inline constexpr size_t WHISPER_PASS_STEP = 32000;    // 2 s
inline constexpr size_t WHISPER_STREAM_MAX = 400000;  // 25 s
inline constexpr size_t WHISPER_COMMIT_MIN = 128000;  // 8 s
inline constexpr size_t WHISPER_FINISH_MIN = 4000;    // 0.25 s

class WhisperStream {
 public:
  std::string language;
  std::vector<float> samples;  // not yet committed
  std::string pending;         // text of the last pass's uncommitted segments
  size_t samples_since_pass = 0;
  float offset = 0;  // seconds since the stream began of samples[0]
};

using SegmentProvider =
    std::function<Result<std::vector<SpeechSegment>>(std::span<const float> samples)>;

// The first `k` segments as final words; every word carries its segment's times.
StreamUpdate commit_segments(const WhisperStream &stream,
                             const std::vector<SpeechSegment> &segments, size_t k);

// Appends one chunk and runs a pass when one is due.
Result<StreamUpdate> whisper_stream_step(WhisperStream &stream, std::span<const float> chunk,
                                         const SegmentProvider &pass);

// The last pass over what the stream still holds (nothing below 0.25 s).
Result<StreamUpdate> whisper_stream_finish(const WhisperStream &stream,
                                           const SegmentProvider &pass);

// Seconds to samples at 16 kHz, truncated toward zero; negative and not-a-number give 0,
// anything beyond `limit` gives `limit`.
size_t seconds_to_samples(float seconds, size_t limit);


}  // namespace brenvik
