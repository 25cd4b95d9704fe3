/*
 * Turns repeated passes over a buffer of uncommitted audio into final words and pending text. A
 * step appends its chunk and, when a pass is due, commits the leading segments, drops their audio
 * and moves `offset` on by the same amount, which keeps later times counted from the stream's
 * start. The finish commits all that a last pass yields.
 */
#include "pipeline/speech/whisper_stream.h"

#include <cmath>
#include <cstdint>

namespace brenvik {

namespace {

constexpr float SAMPLES_PER_SECOND = 16000.0f;

std::string join_texts(const std::vector<SpeechSegment> &segments, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += segments[i].text;
  }
  return out;
}

}  // namespace

size_t seconds_to_samples(float seconds, size_t limit) {
  const float product = seconds * SAMPLES_PER_SECOND;
  if (!(product > 0.0f)) return 0;  // negative, zero or not a number
  // Tested before the cast, since converting a float too large for size_t is undefined; 1.5 s
  // gives 24000.
  if (product >= static_cast<float>(limit)) return limit;
  return static_cast<size_t>(product);
}

StreamUpdate commit_segments(const WhisperStream &stream,
                             const std::vector<SpeechSegment> &segments, size_t k) {
  StreamUpdate update;
  update.language = stream.language;
  k = std::min(k, segments.size());
  for (size_t i = 0; i < k; ++i) {
    // With an offset of 6 s, a segment at 1.5 s starts at 7.5 s.
    const float start = stream.offset + segments[i].start;
    const float end = stream.offset + segments[i].end;
    for (auto &piece : split_unicode_space(segments[i].text))
      update.words.push_back(Word{std::move(piece), start, end});
  }
  update.text = join_texts(segments, 0, k);
  return update;
}

Result<StreamUpdate> whisper_stream_step(WhisperStream &stream, std::span<const float> chunk,
                                         const SegmentProvider &pass) {
  stream.samples.insert(stream.samples.end(), chunk.begin(), chunk.end());
  stream.samples_since_pass += chunk.size();
  const size_t held = stream.samples.size();
  const bool due = stream.samples_since_pass >= WHISPER_PASS_STEP || held >= WHISPER_STREAM_MAX;
  if (!due) {
    StreamUpdate update;
    update.pending = stream.pending;
    update.language = stream.language;
    return update;
  }

  // Whichever condition called the pass, the next one is two seconds of audio away,
  // also when this one fails.
  stream.samples_since_pass = 0;
  auto segments = pass(std::span<const float>(stream.samples));
  if (!segments) return std::unexpected(segments.error());
  const size_t count = segments->size();
  // Below 8 s nothing is committed. From 8 s the last segment is held back, as more audio may
  // change it: three segments give k = 2. At 25 s all go.
  size_t k = 0;
  if (held >= WHISPER_STREAM_MAX)
    k = count;
  else if (held >= WHISPER_COMMIT_MIN && count > 0)
    k = count - 1;

  StreamUpdate update = commit_segments(stream, *segments, k);
  // Also reached when the pass found no segments: below 25 s the audio then stays for the next
  // pass.
  if (k == count) {
    if (count > 0 || held >= WHISPER_STREAM_MAX) {
      stream.offset += static_cast<float>(held) / SAMPLES_PER_SECOND;
      stream.samples.clear();
    }
    stream.pending.clear();
  } else {
    if (k > 0) {
      // Audio is kept from the first uncommitted segment on: a start of 6.5 s cuts 104000 samples.
      // The offset moves by the samples removed, so both stay in step.
      const size_t cut = seconds_to_samples((*segments)[k].start, held);
      stream.samples.erase(stream.samples.begin(),
                           stream.samples.begin() + static_cast<std::ptrdiff_t>(cut));
      stream.offset += static_cast<float>(cut) / SAMPLES_PER_SECOND;
    }
    stream.pending = join_texts(*segments, k, count);
    update.pending = stream.pending;
  }
  return update;
}

Result<StreamUpdate> whisper_stream_finish(const WhisperStream &stream,
                                           const SegmentProvider &pass) {
  if (stream.samples.size() < WHISPER_FINISH_MIN) {
    StreamUpdate update;
    update.language = stream.language;
    return update;
  }
  auto segments = pass(std::span<const float>(stream.samples));
  if (!segments) return std::unexpected(segments.error());
  return commit_segments(stream, *segments, segments->size());
}

}  // namespace brenvik
