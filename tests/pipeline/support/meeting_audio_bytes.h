// A meeting-audio copy built byte by byte, any field of its header set apart, for the
// tests of the start-up's recovery and the fuzz target's seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace brenvik::testing {

// A record of the header's second version, as its writer puts it in place.
struct CopyRecord {
  uint64_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  bool damaged = false;  // its check fails, as after a cut-off write
};

struct CopyFields {
  std::string magic = "BRVKMAUD";
  uint32_t version = 2;
  uint32_t rate = 48000;
  std::string spoken = "ar";
  std::string meeting_file = "/tmp/Meeting 2026-12-17 12.07.md";
  std::optional<uint32_t> header_size;  // the right one when absent
  std::optional<uint16_t> spoken_size;
  std::optional<uint16_t> path_size;
  bool bad_checksum = false;
  // Version 2's records: where the words may be missing (b: the float's bits), the
  // tail's WAV (a: from, b: its name's number, c: 1 for a stop with an error), where the
  // copy ended (a).
  std::optional<CopyRecord> words;
  std::optional<CopyRecord> tail;
  std::optional<CopyRecord> ended;
};

inline void put_le(std::string &out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline uint32_t copy_crc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline CopyRecord words_record(float seconds) {
  uint32_t bits;
  std::memcpy(&bits, &seconds, sizeof bits);
  return CopyRecord{.b = bits};
}

// The header, then `pcm` (16-bit little-endian samples) as it stands.
inline std::string meeting_audio_copy(const CopyFields &f, const std::string &pcm = "") {
  const size_t fixed = f.version >= 2 ? 100 : 28;
  size_t size = fixed + f.spoken.size() + f.meeting_file.size();
  size += size & 1u;
  std::string out(size, '\0');
  for (size_t i = 0; i < 8 && i < f.magic.size(); ++i) out[i] = f.magic[i];
  put_le(out, 8, f.version, 4);
  put_le(out, 12, f.rate, 4);
  put_le(out, 16, f.header_size.value_or(static_cast<uint32_t>(size)), 4);
  put_le(out, 24, f.spoken_size.value_or(static_cast<uint16_t>(f.spoken.size())), 2);
  put_le(out, 26, f.path_size.value_or(static_cast<uint16_t>(f.meeting_file.size())), 2);
  out.replace(fixed, f.spoken.size(), f.spoken);
  out.replace(fixed + f.spoken.size(), f.meeting_file.size(), f.meeting_file);
  put_le(out, 20, copy_crc32(out) ^ (f.bad_checksum ? 1u : 0u), 4);
  if (f.version >= 2) {
    const auto put_record = [&](size_t at, uint32_t kind, const std::optional<CopyRecord> &r) {
      if (!r) return;
      std::string record(24, '\0');
      put_le(record, 0, r->a, 8);
      put_le(record, 8, r->b, 4);
      put_le(record, 12, r->c, 4);
      put_le(record, 16, kind, 4);
      put_le(record, 20, copy_crc32(record.substr(0, 20)) ^ (r->damaged ? 1u : 0u), 4);
      out.replace(at, 24, record);
    };
    put_record(28, 1, f.words);
    put_record(52, 2, f.tail);
    put_record(76, 3, f.ended);
  }
  return out + pcm;
}

}  // namespace brenvik::testing
