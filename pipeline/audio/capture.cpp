/*
 * Mixes one interleaved hardware buffer to mono floats and sends them as a chunk. The data
 * callbacks all go through mix_to_mono, which picks the sample type and fills the mono vector kept
 * in the callback's state; send_copy then sends a copy of it. The dictation callback also measures
 * the level of those same mono samples in between, at a rate limited by last_level.
 */
#include "pipeline/audio/capture.h"

#include <cmath>
#include <cstring>

#include "core/json_text.h"

namespace brenvik {

namespace {

// The buffer may have any alignment, so the bytes are copied out; reading through a cast pointer
// would be undefined behaviour.
template <class T>
T load(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T, class Convert>
void mix(const void *data, size_t bytes, uint32_t channels, std::vector<float> &mono,
         Convert convert) {
  mono.clear();
  const auto *p = static_cast<const unsigned char *>(data);
  const size_t count = bytes / sizeof(T);
  const float divisor = static_cast<float>(channels);
  float sum = 0.0f;
  uint32_t in_frame = 0;
  // For two i16 channels, 16384 and -8192 convert to 0.5 and -0.25, and their sum 0.25 over 2
  // gives 0.125.
  for (size_t i = 0; i < count; ++i) {
    sum += convert(load<T>(p + i * sizeof(T)));
    if (++in_frame == channels) {
      mono.push_back(sum / divisor);
      sum = 0.0f;
      in_frame = 0;
    }
  }
}

// Copying leaves the vector's capacity in the state for the next buffer. An empty mix still sends
// an empty chunk.
void send_copy(const ChunkSender &chunks, const std::vector<float> &mono) {
  chunks.send(AudioChunk(mono.begin(), mono.end()));
}

}  // namespace

void mix_to_mono(CaptureFormat format, const void *data, size_t bytes, uint32_t channels,
                 std::vector<float> &mono) {
  // With zero channels the frame count would not match and the divisor would be 0.
  if (channels == 0) channels = 1;
  switch (format) {
    case CaptureFormat::f32:
      mix<float>(data, bytes, channels, mono, [](float x) { return x; });
      break;
    case CaptureFormat::i16:
      mix<int16_t>(data, bytes, channels, mono, convert_i16);
      break;
    case CaptureFormat::i32:
      mix<int32_t>(data, bytes, channels, mono, convert_i32);
      break;
  }
}

void send_mono_chunk(CaptureState &state, std::span<const float> samples) {
  mix_to_mono(CaptureFormat::f32, samples.data(), samples.size_bytes(), state.channels, state.mono);
  send_copy(state.chunks, state.mono);
}

void on_input_i16(CaptureState &state, std::span<const int16_t> samples) {
  mix_to_mono(CaptureFormat::i16, samples.data(), samples.size_bytes(), state.channels, state.mono);
  send_copy(state.chunks, state.mono);
}

void on_input_i32(CaptureState &state, std::span<const int32_t> samples) {
  mix_to_mono(CaptureFormat::i32, samples.data(), samples.size_bytes(), state.channels, state.mono);
  send_copy(state.chunks, state.mono);
}

void report_stream_error(EventSink &app, const std::string &text) {
  app.emit("error", json_string("Microphone problem: " + text));
}

float sound_level(std::span<const float> mono) {
  if (mono.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : mono) sum += x * x;
  return std::sqrt(sum / static_cast<float>(mono.size()));
}

std::string serialize_level(float level) { return std::isfinite(level) ? json_f32(level) : "null"; }

void on_dictation_input(DictationCaptureState &state, CaptureFormat format, const void *data,
                        size_t bytes) {
  mix_to_mono(format, data, bytes, state.channels, state.mono);
  const auto now = std::chrono::steady_clock::now();
  // A reading before the last level time is not yet due.
  if (now >= state.last_level && now - state.last_level >= LEVEL_INTERVAL) {
    // The next interval runs from this reading, so a late callback is not followed by a burst of
    // levels.
    state.last_level = std::chrono::steady_clock::now();
    if (state.app) state.app->emit_to("widget", "level", serialize_level(sound_level(state.mono)));
  }
  send_copy(state.chunks, state.mono);
}

}  // namespace brenvik
