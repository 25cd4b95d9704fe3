// ZIP archives built byte by byte for tests and fuzz seeds: any method number, Unix
// modes (folders, links, FIFOs), names that climb out, broken CRCs. The compressed
// streams come from libarchive's own raw writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvik::testing {

// The values are the method numbers a ZIP header carries, written as they stand.
// `ZipEntry::method` is a plain 16-bit number, so a test can also ask for one that is not listed
// here.
enum ZipMethod : uint16_t {
  ZIP_STORED = 0,
  ZIP_DEFLATE = 8,
  ZIP_DEFLATE64 = 9,
  ZIP_BZIP2 = 12,
  ZIP_ZSTD = 93,
  ZIP_XZ = 95,
};

// One archive member before packing: `data` is the uncompressed content, and `make_zip` derives
// sizes and CRC from it. The helpers below fill it by position, so the field order matters.
struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = ZIP_DEFLATE;
  uint32_t mode = 0100644;  // Unix type and permission bits
  bool bad_crc = false;
};

// The name must already end in "/", as `make_pack_zip` passes it; nothing is appended here. With
// no data and the stored method, both sizes and the CRC come out as 0.
inline ZipEntry zip_folder(std::string name, uint32_t mode = 040755) {
  return ZipEntry{std::move(name), "", ZIP_STORED, mode, false};
}

inline ZipEntry zip_file(std::string name, std::string data, uint16_t method = ZIP_DEFLATE,
                         uint32_t mode = 0100644) {
  return ZipEntry{std::move(name), std::move(data), method, mode, false};
}

// Bitwise CRC-32 over the uncompressed bytes, low bit first, without a table. Empty input gives 0,
// since the initial ones are inverted again at the end.
inline uint32_t zip_crc32(const std::string &data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A whole stream through one of libarchive's write filters.
inline std::string zip_filter_stream(int (*add_filter)(struct archive *), const std::string &data) {
  // The raw format adds no header of its own around the data, so the output is just the filter's
  // stream.
  struct archive *a = archive_write_new();
  archive_write_set_format_raw(a);
  if (add_filter(a) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("filter unavailable");
  }
  // No padding after the last block: `used` must end at the stream's last byte, because
  // `zip_compress` counts the gzip trailer back from there.
  archive_write_set_bytes_in_last_block(a, 1);
  // Room for data that grows when packed, plus the stream's own overhead: 3007 bytes get 71550.
  std::vector<char> out(data.size() * 2 + 65536);
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("could not open the writer");
  struct archive_entry *entry = archive_entry_new();
  // 0100000 is the type bits of a regular file, the one kind of entry the raw format takes.
  archive_entry_set_filetype(entry, 0100000);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, entry);
  archive_entry_free(entry);
  if (!data.empty()) archive_write_data(a, data.data(), data.size());
  // Closing flushes what the filter still holds, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

inline std::string zip_compress(uint16_t method, const std::string &data) {
  switch (method) {
    case ZIP_STORED:
      return data;
    case ZIP_DEFLATE:
    case ZIP_DEFLATE64: {  // a deflate stream of short text is also valid Deflate64
      std::string gz = zip_filter_stream(archive_write_add_filter_gzip, data);
      // ZIP wants the bare deflate data, so the gzip wrapping goes: a 10-byte header, a
      // zero-terminated file name if flag 8 is set, and the 8-byte trailer. A 100-byte stream
      // without a name leaves 100 - 10 - 8 = 82 bytes.
      size_t start = 10;
      if (static_cast<unsigned char>(gz[3]) & 8) start = gz.find('\0', 10) + 1;
      return gz.substr(start, gz.size() - start - 8);
    }
    case ZIP_BZIP2:
      return zip_filter_stream(archive_write_add_filter_bzip2, data);
    case ZIP_ZSTD:
      return zip_filter_stream(archive_write_add_filter_zstd, data);
    case ZIP_XZ:
      return zip_filter_stream(archive_write_add_filter_xz, data);
    // An unlisted method keeps its number in the headers while the bytes stay as they are.
    default:
      return data;
  }
}

// Little-endian, as ZIP requires; bits above the low 16 are dropped.
inline void zip_put16(std::string &out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void zip_put32(std::string &out, uint32_t v) {
  zip_put16(out, v & 0xFFFF);
  zip_put16(out, v >> 16);
}

inline std::string make_zip(const std::vector<ZipEntry> &entries) {
  std::string out, central;
  for (const auto &e : entries) {
    std::string packed = zip_compress(e.method, e.data);
    // The XOR with a non-zero constant makes the stored CRC differ from the real one for any data.
    uint32_t crc = zip_crc32(e.data) ^ (e.bad_crc ? 0x5A5A5A5Au : 0u);
    // Taken before the local header is appended, since the central directory must point at that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // These 26 bytes have the same order in the local and the central header, so one lambda keeps
    // the two from disagreeing.
    auto common = [&](std::string &to) {
      zip_put16(to, 20);        // version needed
      zip_put16(to, 0x0800);    // names in UTF-8
      zip_put16(to, e.method);
      zip_put16(to, 0);         // time
      zip_put16(to, 0x21);      // date: 1980-01-01
      zip_put32(to, crc);
      zip_put32(to, static_cast<uint32_t>(packed.size()));
      zip_put32(to, static_cast<uint32_t>(e.data.size()));
      zip_put16(to, static_cast<uint32_t>(e.name.size()));
      zip_put16(to, 0);         // extra
    };
    zip_put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += packed;

    zip_put32(central, 0x02014b50);
    zip_put16(central, (3u << 8) | 20u);  // made on Unix
    common(central);
    zip_put16(central, 0);  // comment
    zip_put16(central, 0);  // disk
    zip_put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper half of the external attributes: 0100644 is 0x81A4 and
    // becomes 0x81A40000.
    zip_put32(central, e.mode << 16);
    zip_put32(central, offset);
    central += e.name;
  }
  // Read before `central` is appended: the end record needs the position where the directory
  // starts.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  zip_put32(out, 0x06054b50);
  zip_put16(out, 0);
  zip_put16(out, 0);
  zip_put16(out, static_cast<uint32_t>(entries.size()));
  zip_put16(out, static_cast<uint32_t>(entries.size()));
  zip_put32(out, static_cast<uint32_t>(central.size()));
  zip_put32(out, cd_offset);
  zip_put16(out, 0);
  return out;
}

// A pack archive as the catalogue serves it: one folder holding `model/`.
inline std::string make_pack_zip(const std::string &folder, uint16_t method = ZIP_DEFLATE) {
  return make_zip({zip_folder(folder + "/"), zip_folder(folder + "/model/"),
                   zip_file(folder + "/model/model.bin", std::string(3000, 'm') + "weights", method),
                   zip_file(folder + "/sentencepiece.model", "pieces of " + folder, method),
                   zip_file(folder + "/metadata.json", "{\"source_prefix\":\"\"}", method)});
}

}  // namespace brenvik::testing
