/*
 * Sizes live steps in device samples and cuts them from the caller's buffer, topping it up with
 * waiting chunks and leaving any excess there.
 */
#include "pipeline/speech/live_step.h"

#include <algorithm>
#include <utility>

#include "pipeline/speech/whisper_stream.h"

namespace brenvik {

namespace {

constexpr uint64_t STREAM_RATE = 16000;

}  // namespace

uint64_t live_step_limit(const std::optional<std::string> &language, uint32_t sample_rate) {
  // Scales a 16 kHz count to the device rate: at 48 kHz the limit is three times
  // WHISPER_STREAM_MAX. The product is formed in 64 bits before dividing.
  if (language == "ar") return uint64_t{sample_rate} * WHISPER_STREAM_MAX / STREAM_RATE;
  return uint64_t{sample_rate} * ENGINE_STEP_MAX_SECONDS;
}

std::optional<std::vector<float>> take_live_step(
    std::vector<float> &buffer, Receiver<std::vector<float>> &chunks, uint32_t sample_rate,
    uint64_t limit, const std::function<void(std::span<const float>)> &on_chunk) {
  if (buffer.size() < sample_rate) return std::nullopt;
  // Keeps a step from being empty when the limit is tiny.
  limit = std::max<uint64_t>(limit, sample_rate);
  while (buffer.size() < limit) {
    auto chunk = chunks.try_recv();
    if (!chunk) break;
    if (on_chunk) on_chunk(*chunk);
    buffer.insert(buffer.end(), chunk->begin(), chunk->end());
  }
  // The last chunk can overshoot: with limit 480000, 479000 + 4800 samples leave 3800 behind.
  if (buffer.size() <= limit) return std::exchange(buffer, {});
  const auto cut = buffer.begin() + static_cast<std::ptrdiff_t>(limit);
  std::vector<float> step(buffer.begin(), cut);
  buffer.erase(buffer.begin(), cut);
  return step;
}

}  // namespace brenvik
