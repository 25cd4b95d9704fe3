// Reading a 16 kHz mono WAV and transcribing it, for the velmor_transcribe tool (and
// its tests).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/velmor.h"

namespace velmor_tools {

inline uint32_t u32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The samples of a RIFF/WAVE image, or an error text in `error`.
inline std::optional<std::vector<float>> parse_wav(const std::vector<uint8_t> &file,
                                                   std::string &error) {
  const uint64_t size = file.size();
  if (size < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return std::nullopt;
  }
  if (u32(file.data() + 4) > size - 8) {
    error = "truncated file";
    return std::nullopt;
  }
  bool have_format = false;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t rate = 0;
  uint64_t at = 12;
  while (at + 8 <= size) {
    const uint8_t *chunk = file.data() + at;
    const uint64_t length = u32(chunk + 4);
    const uint64_t body = at + 8;
    if (length > size - body) {
      error = "truncated chunk";
      return std::nullopt;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) {
        error = "format chunk too short";
        return std::nullopt;
      }
      const uint8_t *f = file.data() + body;
      format = u16(f);
      channels = u16(f + 2);
      rate = u32(f + 4);
      block_align = u16(f + 12);
      bits = u16(f + 14);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        error = "data chunk before the format chunk";
        return std::nullopt;
      }
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if (!pcm16 && !float32) {
        error = "only 16-bit PCM or 32-bit float samples are accepted";
        return std::nullopt;
      }
      if (channels != 1) {
        error = "only mono audio is accepted";
        return std::nullopt;
      }
      if (rate != 16000) {
        error = "only 16000 Hz audio is accepted";
        return std::nullopt;
      }
      if (block_align != bits / 8 || length % block_align != 0) {
        error = "inconsistent block alignment";
        return std::nullopt;
      }
      const uint64_t count = length / block_align;
      if (count > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        error = "too many samples";
        return std::nullopt;
      }
      std::vector<float> samples(count);
      const uint8_t *d = file.data() + body;
      for (uint64_t i = 0; i < count; ++i) {
        if (pcm16) {
          samples[i] = static_cast<float>(static_cast<int16_t>(u16(d + 2 * i))) / 32768.0f;
        } else {
          const uint32_t word = u32(d + 4 * i);
          std::memcpy(&samples[i], &word, 4);
        }
      }
      return samples;
    }
    at = body + length + (length & 1);  // chunks are padded to even sizes
  }
  error = have_format ? "no data chunk" : "no format chunk";
  return std::nullopt;
}

// Runs velmor_transcribe on `samples` with word timings and leaves its JSON in `json`;
// the token count, or -1 with the engine's error in `json`. An empty recording is
// passed as a valid pointer with no samples (the engine refuses a null pointer), so
// it gives the silence result.
inline int transcribe_samples(const std::vector<float> &samples, const char *language,
                              std::string &json) {
  static const float kNoSamples[1] = {0.0f};
  const float *data = samples.empty() ? kNoSamples : samples.data();
  // A JSON that fills the buffer may have been cut: try again with a larger one.
  for (size_t cap = size_t{1} << 20;; cap *= 2) {
    std::vector<char> out(cap);
    const int tokens = velmor_transcribe(data, static_cast<int>(samples.size()), language, nullptr,
                                         1, out.data(), static_cast<int>(cap));
    if (tokens < 0) {
      json = velmor_last_error();
      return -1;
    }
    if (std::strlen(out.data()) + 1 < cap || cap >= (size_t{1} << 30)) {
      json = out.data();
      return tokens;
    }
  }
}

}  // namespace velmor_tools
