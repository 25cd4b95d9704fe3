// RIFF WAVE files: PCM of 8, 16, 24 or 32 bits or 32-bit float, plain or extensible.
//
// The reader is our own: a WAV whose sample data ends early is an error rather than a
// shorter recording, a last incomplete frame still counts, and nothing but WAV is ever
// parsed. Everything is bounded by the file's real size, never by what its header says.
#include "pipeline/audio/wav_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/little_endian.h"
#include "core/regular_file.h"

namespace brenvik {

namespace {

constexpr uint32_t kMaxRate = 768'000;
constexpr uint32_t kMaxChannels = 256;
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The GUID tail shared by the extensible subformats (KSDATAFORMAT_SUBTYPE_*).
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads exactly `size` bytes at `offset`; false on a short read or an error (`*error`
// set then, left for a short read).
bool read_at(int fd, uint64_t offset, unsigned char *out, size_t size, int *error) {
  const int err = read_all_at(fd, out, size, offset);
  if (err > 0) *error = err;
  return err == 0;
}

struct Layout {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  bool is_float = false;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
};

Result<Layout> read_header(int fd, uint64_t file_size) {
  unsigned char head[12];
  int error = 0;
  if (!read_at(fd, 0, head, 4, &error) || std::memcmp(head, "RIFF", 4) != 0)
    return fail(error ? std::strerror(error) : "no RIFF tag found");
  if (!read_at(fd, 4, head + 4, 8, &error) || std::memcmp(head + 8, "WAVE", 4) != 0)
    return fail(error ? std::strerror(error) : "no WAVE tag found");

  Layout layout;
  bool have_format = false;
  // The RIFF size is ignored: the chunks are walked up to the file's real end.
  for (uint64_t at = 12;;) {
    unsigned char chunk[8];
    if (at + 8 > file_size || !read_at(fd, at, chunk, 8, &error))
      return fail(error ? std::strerror(error) : "no data chunk found");
    const uint32_t size = le32(chunk + 4);
    at += 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail("the fmt chunk is too short");
      unsigned char fmt[40] = {};
      const size_t wanted = size < 40 ? size : 40;
      if (at + wanted > file_size || !read_at(fd, at, fmt, wanted, &error))
        return fail(error ? std::strerror(error) : "the fmt chunk ends early");
      uint16_t tag = le16(fmt);
      layout.channels = le16(fmt + 2);
      layout.rate = le32(fmt + 4);
      const uint16_t block_align = le16(fmt + 12);
      layout.bits = le16(fmt + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return fail("the extensible fmt chunk is too short");
        if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0)
          return fail("unknown extensible WAV subformat");
        tag = le16(fmt + 24);
      }
      if (tag == kFormatPcm) {
        if (layout.bits != 8 && layout.bits != 16 && layout.bits != 24 && layout.bits != 32)
          return fail("unsupported PCM sample width of " + std::to_string(layout.bits) + " bits");
      } else if (tag == kFormatFloat) {
        if (layout.bits != 32)
          return fail("unsupported float sample width of " + std::to_string(layout.bits) + " bits");
        layout.is_float = true;
      } else {
        return fail("unsupported WAV sample format " + std::to_string(tag) +
                    " (only PCM and 32-bit float are read)");
      }
      if (layout.channels == 0) return fail("the WAV file has no channels");
      if (layout.channels > kMaxChannels)
        return fail("too many channels (" + std::to_string(layout.channels) + ")");
      if (layout.rate > kMaxRate)
        return fail("sample rate of " + std::to_string(layout.rate) + " Hz is too high");
      if (block_align != layout.channels * (layout.bits / 8))
        return fail("the WAV header's block size does not match its channels and sample width");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("the data chunk comes before the fmt chunk");
      layout.data_offset = at;
      layout.data_size = size;
      return layout;
    }
    at += size + (size & 1u);  // chunks are padded to even sizes
  }
}

}  // namespace

Result<WavAudio> read_wav(const std::filesystem::path &path) {
  const auto cannot_open = [&](Error cause) { return fail(cause.context("could not open " + path.string())); };
  // A FIFO given as the path is refused rather than waited on.
  auto file = open_regular_file(path);
  if (!file) return cannot_open(Error(file.error().text()));
  const UniqueFd fd = std::move(file->fd);
  const uint64_t file_size = file->size;

  auto header = read_header(fd.get(), file_size);
  if (!header) return cannot_open(header.error());
  const Layout &layout = *header;

  if (layout.data_size > file_size - layout.data_offset)
    return fail("the WAV file ends before its sample data does");
  const size_t width = layout.bits / 8;
  const size_t count = static_cast<size_t>(layout.data_size / width);
  const uint32_t channels = layout.channels;
  const float divisor = static_cast<float>(channels);
  const float scale = static_cast<float>(1ull << (layout.bits - 1));

  WavAudio audio;
  audio.sample_rate = layout.rate;
  audio.samples.reserve((count + channels - 1) / channels);
  float sum = 0.0f;
  uint32_t in_frame = 0;
  std::vector<unsigned char> buffer(64 * 1024 - (64 * 1024) % width);
  uint64_t offset = layout.data_offset;
  for (size_t left = count; left > 0;) {
    const size_t n = std::min(left, buffer.size() / width);
    int error = 0;
    if (!read_at(fd.get(), offset, buffer.data(), n * width, &error))
      return fail(error ? std::string("could not read the WAV file: ") + std::strerror(error)
                        : std::string("the WAV file ends before its sample data does"));
    offset += n * width;
    left -= n;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char *p = buffer.data() + i * width;
      float x;
      if (layout.is_float) {
        const uint32_t bits = le32(p);
        std::memcpy(&x, &bits, sizeof x);
      } else {
        int32_t v;
        switch (width) {
          case 1:
            v = static_cast<int32_t>(p[0]) - 128;
            break;
          case 2:
            v = static_cast<int16_t>(le16(p));
            break;
          case 3:
            // Placed in the top bytes, then shifted back down with the sign.
            v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                     static_cast<uint32_t>(p[1]) << 16 |
                                     static_cast<uint32_t>(p[2]) << 24) >>
                8;
            break;
          default:
            v = static_cast<int32_t>(le32(p));
            break;
        }
        x = static_cast<float>(v) / scale;
      }
      sum += x;
      if (++in_frame == channels) {
        audio.samples.push_back(sum / divisor);
        sum = 0.0f;
        in_frame = 0;
      }
    }
  }
  // A last frame with fewer samples than channels still counts, over the full count.
  if (in_frame > 0) audio.samples.push_back(sum / divisor);
  return audio;
}

}  // namespace brenvik
