// What the capture callbacks do with one hardware buffer: convert the device's samples
// to 32-bit float, mix each frame to mono and send the chunk; the dictation's callback
// also sends the widget its sound level.
//
// These run on the sound server's callback thread and own their state alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/audio/recorder.h"
#include "core/events.h"

namespace brenvik {

enum class CaptureFormat { f32, i16, i32 };

inline float convert_i16(int16_t x) { return static_cast<float>(x) / 32768.0f; }
// Rounded to the nearest float first, then scaled by 2^-31.
inline float convert_i32(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

// Interleaved samples of one buffer (`bytes` long, any alignment) mixed to mono into
// `mono`, which is cleared first; a trailing incomplete frame is dropped.
void mix_to_mono(CaptureFormat format, const void *data, size_t bytes, uint32_t channels,
                 std::vector<float> &mono);

struct CaptureState {
  ChunkSender chunks;
  std::vector<float> mono;  // reused for every buffer, never shrunk
  uint32_t channels = 1;
};

// The main window's data callbacks, one per accepted format.
void send_mono_chunk(CaptureState &state, std::span<const float> samples);
void on_input_i16(CaptureState &state, std::span<const int16_t> samples);
void on_input_i32(CaptureState &state, std::span<const int32_t> samples);

// The main window's stream error callback: "Microphone problem: {}" to every window.
void report_stream_error(EventSink &app, const std::string &text);

inline constexpr std::chrono::milliseconds LEVEL_INTERVAL{50};

struct DictationCaptureState {
  AppHandle app;
  ChunkSender chunks;
  std::chrono::steady_clock::time_point last_level;
  std::vector<float> mono;
  uint32_t channels = 1;
};

// The dictation's data callback for every accepted format.
void on_dictation_input(DictationCaptureState &state, CaptureFormat format, const void *data,
                        size_t bytes);

// sqrt(mean of squares) in 32-bit float, 0 for no samples.
float sound_level(std::span<const float> mono);

// The "level" payload: the shortest JSON number of the float, null when not finite.
std::string serialize_level(float level);

}  // namespace brenvik
