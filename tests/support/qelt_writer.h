// Builds .qelt v2 checkpoint images for tests, fuzz seeds and benchmarks.
//
// A QeltWriter holds a header whose defaults pass every container rule, the 28 extra
// words and a list of tensors; build() lays them out (header, extra words, directory,
// then each tensor's data at an aligned offset). Any field can be set before building,
// and the patch helpers change one header field, directory entry or byte of a built
// image, so a test can break exactly one rule at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::testing {

// Header field offsets, for patching built images.
namespace field {
inline constexpr size_t tag = 0x00, n_tensors = 0x04, n_extra_words = 0x08,
                        kv_position_cap = 0x0C, kv_bits = 0x10, vocab_size = 0x14,
                        tokenizer_size = 0x18, d_model = 0x1C, n_heads = 0x20,
                        n_kv_heads = 0x24, n_layers = 0x28, head_dim = 0x2C,
                        v_head_dim = 0x30, max_context = 0x34, mixer_width = 0x38,
                        stream_count = 0x3C, local_window = 0x40, global_layer_mask = 0x44,
                        qkv_conv_taps = 0x4C, ngram_rows = 0x50, ngram_row_width = 0x54,
                        ngram_heads = 0x58, ngram_conv_taps = 0x5C, ngram_conv_dilation = 0x60,
                        ngram_seed_stride = 0x64, ngram_order_groups = 0x68,
                        ngram_orders = 0x6C, ngram_layer_count = 0x7C, ngram_layers = 0x80,
                        rotary_theta = 0xC0;
}  // namespace field

// Directory entry field offsets, relative to the entry.
namespace entry_field {
inline constexpr size_t kind = 0, rank = 1, dims = 4, offset = 20, byte_size = 28, group = 36,
                        bits = 40;
}  // namespace entry_field

struct QeltHeader {
  uint32_t tag = 0x05E12A84;
  std::optional<uint32_t> n_tensors;  // default: the number of tensors written
  uint32_t n_extra_words = 28;
  uint32_t kv_position_cap = 0;
  uint32_t kv_bits = 0;
  uint32_t vocab_size = 16;
  uint32_t tokenizer_size = 0;
  uint32_t d_model = 32;
  uint32_t n_heads = 2;
  uint32_t n_kv_heads = 1;
  uint32_t n_layers = 1;
  uint32_t head_dim = 16;
  uint32_t v_head_dim = 16;
  uint32_t max_context = 64;
  uint32_t mixer_width = 32;
  uint32_t stream_count = 1;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t qkv_conv_taps = 0;
  uint32_t ngram_rows = 0;
  uint32_t ngram_row_width = 0;
  uint32_t ngram_heads = 0;
  uint32_t ngram_conv_taps = 0;
  uint32_t ngram_conv_dilation = 0;
  uint32_t ngram_seed_stride = 0;
  uint32_t ngram_order_groups = 0;
  std::array<uint32_t, 4> ngram_orders{};
  uint32_t ngram_layer_count = 0;
  std::array<uint32_t, 16> ngram_layers{};
  float rotary_theta = 10000.0f;
};

// Header fields of a valid checkpoint with one n-gram layer (layer 1 of 2).
void set_ngram_header(QeltHeader &header);

struct TensorSpec {
  uint8_t kind = 0;
  uint8_t rank = 0;
  std::array<uint32_t, 4> dims{};
  uint32_t group = 0;
  int32_t bits = 0;
  std::vector<uint8_t> data;
  // Overrides of what the directory says, to write entries that break a rule.
  std::optional<uint64_t> offset;
  std::optional<uint64_t> byte_size;
  uint64_t alignment = 64;  // of the data's offset when `offset` is not given
  uint64_t misalign = 0;    // bytes added to the aligned offset
};

class QeltWriter {
 public:
  QeltHeader header;
  std::array<float, 28> extra_words{};
  std::vector<TensorSpec> tensors;

  QeltWriter();

  // Append a tensor; each returns its directory index.
  size_t add_f32(std::span<const uint32_t> dims, std::span<const float> values);
  size_t add_fp16(std::span<const uint32_t> dims, std::span<const float> values);
  size_t add_blob(std::span<const uint8_t> bytes);
  // A kind-3 tensor from its raw parts: codes of all rows, then fp16 scales.
  size_t add_quantized_raw(uint32_t rows, uint32_t cols, int32_t bits,
                           std::span<const uint8_t> codes, std::span<const uint16_t> scales);
  // A kind-3 tensor of the right size filled with deterministic bytes.
  size_t add_quantized_filled(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed = 1);
  // The 13-value configuration tensor that makes a checkpoint a speech checkpoint.
  size_t add_speech_config(std::array<float, 13> values = default_speech_config());

  std::vector<uint8_t> build() const;

  static std::array<float, 13> default_speech_config();
};

// Offset of directory entry i in a built image.
constexpr size_t entry_offset(size_t i) { return 308 + 44 * i; }

void patch_u8(std::vector<uint8_t> &image, size_t at, uint8_t value);
void patch_u32(std::vector<uint8_t> &image, size_t at, uint32_t value);
void patch_i32(std::vector<uint8_t> &image, size_t at, int32_t value);
void patch_u64(std::vector<uint8_t> &image, size_t at, uint64_t value);
void patch_f32(std::vector<uint8_t> &image, size_t at, float value);
uint32_t peek_u32(std::span<const uint8_t> image, size_t at);
uint64_t peek_u64(std::span<const uint8_t> image, size_t at);

// IEEE binary16 conversions, round to nearest even.
uint16_t float_to_half(float value);
float half_to_float(uint16_t bits);

// Code bytes of one 128-group of the width (0 read as 4, 5 = ternary).
uint32_t group_code_bytes(int32_t bits);

}  // namespace velmor::testing
