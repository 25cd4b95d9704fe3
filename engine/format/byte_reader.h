// Little-endian reads from byte images at any alignment. memcpy keeps them defined
// behaviour for unaligned data and compiles to single loads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmor {

static_assert(std::endian::native == std::endian::little,
              "the .qelt format is little-endian and read in place");

template <class T>
inline T read_le(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline uint16_t read_u16(const uint8_t *p) { return read_le<uint16_t>(p); }
inline uint32_t read_u32(const uint8_t *p) { return read_le<uint32_t>(p); }
inline int32_t read_i32(const uint8_t *p) { return read_le<int32_t>(p); }
inline uint64_t read_u64(const uint8_t *p) { return read_le<uint64_t>(p); }
inline float read_f32(const uint8_t *p) { return read_le<float>(p); }

}  // namespace velmor
