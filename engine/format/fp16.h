// IEEE binary16 values as the checkpoint stores them, widened exactly to f32.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmor {

// Exact conversion: subnormals, infinities and NaN payloads are kept.
inline float fp16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    // Zero or subnormal: mantissa x 2^-24 is exact in f32.
    const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Element i of an fp16 array at any alignment.
inline float load_fp16(const uint8_t *p, uint64_t i = 0) {
  uint16_t h;
  std::memcpy(&h, p + 2 * i, 2);
  return fp16_to_f32(h);
}

}  // namespace velmor
