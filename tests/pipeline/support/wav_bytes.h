// WAV file images for tests and fuzz seeds: a RIFF header, a fmt chunk (plain or
// extensible) and a data chunk around the given sample bytes. Header-only, so the seed
// writers can use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::testing {

struct WavShape {
  uint16_t format = 1;  // 1 PCM, 3 IEEE float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;
  std::optional<uint32_t> data_size;         // the declared size, when it should lie
  std::optional<uint16_t> block_align;       // likewise
  std::string chunks_before_format;          // whole chunks placed before "fmt "
};

inline void put_le(std::string &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Signed samples as little-endian integers of `bits` (8-bit ones stored unsigned).
inline std::string pcm_bytes(const std::vector<int64_t> &samples, int bits) {
  std::string out;
  for (int64_t s : samples) put_le(out, static_cast<uint64_t>(bits == 8 ? s + 128 : s), bits / 8);
  return out;
}

inline std::string float_bytes(const std::vector<float> &samples) {
  std::string out;
  for (float f : samples) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_le(out, bits, 4);
  }
  return out;
}

inline std::string chunk(std::string_view id, std::string_view body) {
  std::string out(id);
  put_le(out, body.size(), 4);
  out += body;
  if (body.size() % 2) out.push_back('\0');
  return out;
}

inline std::string wav_bytes(const WavShape &shape, std::string_view samples) {
  std::string fmt;
  put_le(fmt, shape.extensible ? 0xFFFE : shape.format, 2);
  put_le(fmt, shape.channels, 2);
  put_le(fmt, shape.rate, 4);
  const uint32_t align = shape.block_align.value_or(shape.channels * (shape.bits / 8));
  put_le(fmt, uint64_t{shape.rate} * align, 4);
  put_le(fmt, align, 2);
  put_le(fmt, shape.bits, 2);
  if (shape.extensible) {
    put_le(fmt, 22, 2);
    put_le(fmt, shape.bits, 2);  // valid bits
    put_le(fmt, shape.channels == 2 ? 3 : 4, 4);
    put_le(fmt, shape.format, 2);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE" + shape.chunks_before_format + chunk("fmt ", fmt);
  body += "data";
  put_le(body, shape.data_size.value_or(static_cast<uint32_t>(samples.size())), 4);
  body += samples;
  std::string out = "RIFF";
  put_le(out, body.size(), 4);
  return out + body;
}

}  // namespace brenvik::testing
