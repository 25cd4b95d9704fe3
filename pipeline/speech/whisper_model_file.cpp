#include "pipeline/speech/whisper_model_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/regular_file.h"

namespace brenvik {

namespace {

struct TypeInfo {
  int32_t block;  // elements per block
  int32_t bytes;  // bytes per block
};

// The tensor types of ggml that a Whisper model file holds (f32, f16 and the
// quantisations whisper.cpp writes); anything else would index past the library's
// type table.
std::optional<TypeInfo> tensor_type(int32_t t) {
  switch (t) {
    case 0: return TypeInfo{1, 4};      // f32
    case 1: return TypeInfo{1, 2};      // f16
    case 2: return TypeInfo{32, 18};    // q4_0
    case 3: return TypeInfo{32, 20};    // q4_1
    case 6: return TypeInfo{32, 22};    // q5_0
    case 7: return TypeInfo{32, 24};    // q5_1
    case 8: return TypeInfo{32, 34};    // q8_0
    case 10: return TypeInfo{256, 84};  // q2_K
    case 11: return TypeInfo{256, 110}; // q3_K
    case 12: return TypeInfo{256, 144}; // q4_K
    case 13: return TypeInfo{256, 176}; // q5_K
    case 14: return TypeInfo{256, 210}; // q6_K
    default: return std::nullopt;
  }
}

// The weight type of a model's file type. An all-f32 model (0) is refused: the library
// builds its convolution in f32 then and stops the process on an assertion.
std::optional<int32_t> weight_type(int32_t ftype) {
  switch (ftype % 1000) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 7: return 8;
    case 8: return 6;
    case 9: return 7;
    case 10: return 10;
    case 11: return 11;
    case 12: return 12;
    case 13: return 13;
    case 14: return 14;
    default: return std::nullopt;
  }
}

// Reads `n` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, void *out, size_t n)>;

class Walker {
 public:
  Walker(ReadAt read_at, uint64_t size) : read_at_(std::move(read_at)), left_(size) {}
  uint64_t left() const { return left_; }

  bool read_i32(int32_t &v) { return read(&v, sizeof v); }
  bool read_u32(uint32_t &v) { return read(&v, sizeof v); }
  bool skip(uint64_t n) {
    if (n > left_) return false;
    at_ += n;
    left_ -= n;
    return true;
  }

 private:
  bool read(void *out, size_t n) {
    if (n > left_ || !read_at_(at_, out, n)) return false;
    at_ += n;
    left_ -= n;
    return true;
  }
  ReadAt read_at_;
  uint64_t at_ = 0;
  uint64_t left_;
};

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

Result<void> walk(ReadAt read_at, uint64_t size) {
  Walker w(std::move(read_at), size);
  const auto truncated = [] { return fail("the model file is truncated"); };

  uint32_t magic = 0;
  if (!w.read_u32(magic)) return truncated();
  if (magic != GGML_MODEL_MAGIC) return fail("not a ggml Whisper model");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<int32_t, 11> h{};
  for (auto &v : h)
    if (!w.read_i32(v)) return truncated();
  const auto [n_vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state,
              text_head, text_layer, n_mels, ftype] = h;
  if (!in_range(n_vocab, 1, 1 << 17) || !in_range(audio_ctx, 1, 1500) ||
      !in_range(audio_state, 1, 8192) || !in_range(audio_head, 1, 256) ||
      !in_range(audio_layer, 1, 128) || !in_range(text_ctx, 1, 4096) ||
      text_state != audio_state || !in_range(text_head, 1, 256) ||
      !in_range(text_layer, 1, 128) || !in_range(n_mels, 1, 512) || ftype < 0 ||
      audio_state % audio_head != 0 || text_state % text_head != 0)
    return fail("the model's dimensions are out of range");
  const auto wtype = weight_type(ftype);
  if (!wtype) return fail("the model's weight type is not supported");

  int32_t filter_mels = 0, filter_fft = 0;
  if (!w.read_i32(filter_mels) || !w.read_i32(filter_fft)) return truncated();
  if (!in_range(filter_mels, 1, 512) || !in_range(filter_fft, 1, 4096))
    return fail("the model's mel filters are out of range");
  if (!w.skip(uint64_t(filter_mels) * uint64_t(filter_fft) * 4)) return truncated();

  int32_t tokens = 0;
  if (!w.read_i32(tokens)) return truncated();
  if (!in_range(tokens, 0, n_vocab)) return fail("the model's vocabulary is out of range");
  for (int32_t i = 0; i < tokens; ++i) {
    uint32_t len = 0;
    if (!w.read_u32(len)) return truncated();
    if (len > 4096) return fail("the model's vocabulary is out of range");
    if (!w.skip(len)) return truncated();
  }

  uint64_t payload = 0;
  while (w.left() > 0) {
    int32_t dims = 0, name_len = 0, ttype = 0;
    if (!w.read_i32(dims) || !w.read_i32(name_len) || !w.read_i32(ttype)) return truncated();
    if (!in_range(dims, 1, 4) || !in_range(name_len, 1, 256))
      return fail("the model holds a malformed tensor");
    const auto type = tensor_type(ttype);
    if (!type) return fail("the model holds a tensor of an unsupported type");
    int64_t elements = 1;
    int32_t row = 0;
    for (int32_t d = 0; d < dims; ++d) {
      int32_t ne = 0;
      if (!w.read_i32(ne)) return truncated();
      if (ne < 1) return fail("the model holds a malformed tensor");
      if (d == 0) row = ne;
      elements *= ne;
      // The library counts elements in 32 bits.
      if (elements > std::numeric_limits<int32_t>::max())
        return fail("the model holds a malformed tensor");
    }
    if (row % type->block != 0) return fail("the model holds a malformed tensor");
    if (!w.skip(uint64_t(name_len))) return truncated();
    const uint64_t bytes = uint64_t(elements) / uint64_t(type->block) * uint64_t(type->bytes);
    if (!w.skip(bytes)) return truncated();
    payload += bytes;
  }

  // The library sets aside room for every weight before it reads one; a header that
  // promises more than the file holds must not get that far.
  const auto wt = *tensor_type(*wtype);
  const uint64_t s = uint64_t(audio_state);
  const uint64_t matrix_elements = 12 * s * s * uint64_t(audio_layer) +
                                   16 * s * s * uint64_t(text_layer) + s * uint64_t(n_vocab);
  const uint64_t expected = matrix_elements / uint64_t(wt.block) * uint64_t(wt.bytes);
  if (payload < expected) return fail("the model file is truncated");
  return {};
}

}  // namespace

Result<void> check_whisper_model_bytes(std::span<const uint8_t> bytes) {
  return walk(
      [bytes](uint64_t offset, void *out, size_t n) {
        std::memcpy(out, bytes.data() + offset, n);
        return true;
      },
      bytes.size());
}

Result<void> check_whisper_model_file(const std::filesystem::path &path) {
  // Checked on the descriptor it is read through: a FIFO or a device there fails here
  // at once instead of holding the caller in open or read.
  auto file = open_regular_file(path);
  if (!file) return fail(file.error().text());
  // The walk reads many small fields (a length per vocabulary token): through a window
  // of the file, not one system call each.
  constexpr size_t WINDOW = 65536;
  const int fd = file->fd.get();
  std::vector<char> window;
  uint64_t window_at = 0;
  return walk(
      [&](uint64_t offset, void *out, size_t n) {
        if (offset < window_at || offset + n > window_at + window.size()) {
          window.resize(std::max(n, WINDOW));
          window_at = offset;
          size_t done = 0;
          while (done < window.size()) {
            const ssize_t got = ::pread(fd, window.data() + done, window.size() - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
          }
          window.resize(done);
          if (n > done) return false;
        }
        std::memcpy(out, window.data() + (offset - window_at), n);
        return true;
      },
      file->size);
}

}  // namespace brenvik
