// The .qelt container, format version 2: a fixed header, 28 extra words and a tensor
// directory whose entries point at data anywhere in the image.
//
// parse_checkpoint checks every header rule and every directory entry and indexes the
// image without copying tensor data; the views point into the image, which the caller
// keeps alive. Multi-byte numbers are little-endian and may sit at any alignment.
#pragma once

#include <cstdint>
#include <vector>

namespace velmor {

inline constexpr uint32_t kQeltTagV2 = 0x05E12A84;
inline constexpr uint32_t kQeltTagV1 = 0x05E12A83;
inline constexpr uint64_t kHeaderBytes = 196;
inline constexpr uint64_t kExtraWordCount = 28;
inline constexpr uint64_t kDirectoryOffset = kHeaderBytes + 4 * kExtraWordCount;  // 308
inline constexpr uint64_t kEntryBytes = 44;
inline constexpr uint32_t kQuantGroup = 128;
inline constexpr uint64_t kInvalidTensorSize = ~uint64_t{0};

enum TensorKind : uint8_t {
  kTensorFp16 = 1,
  kTensorF32 = 2,
  kTensorQuantized = 3,  // group-quantised matrix: codes of all rows, then fp16 scales
  kTensorBlob = 4,
};

struct TensorView {
  uint8_t kind = 0;
  uint8_t rank = 0;
  uint32_t dims[4] = {};
  uint32_t group = 0;
  int32_t bits = 0;  // kind 3: 0 means 4; 1..4; 5 = ternary
  const uint8_t *data = nullptr;
  uint64_t byte_size = 0;
};

// The header values a model keeps its own copy of, under the same names. kv_bits and
// qkv_conv_taps are not among them: the models hold their effective values instead.
struct HeaderValues {
  uint32_t n_tensors = 0;
  uint32_t kv_position_cap = 0;
  uint32_t vocab_size = 0;
  uint32_t tokenizer_size = 0;
  uint32_t d_model = 0;
  uint32_t n_heads = 0;
  uint32_t n_kv_heads = 0;
  uint32_t n_layers = 0;
  uint32_t head_dim = 0;
  uint32_t v_head_dim = 0;
  uint32_t max_context = 0;
  uint32_t mixer_width = 0;
  uint32_t stream_count = 0;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t ngram_rows = 0;
  uint32_t ngram_row_width = 0;
  uint32_t ngram_heads = 0;
  uint32_t ngram_conv_taps = 0;
  uint32_t ngram_conv_dilation = 0;
  uint32_t ngram_seed_stride = 0;
  uint32_t ngram_order_groups = 0;
  uint32_t ngram_orders[4] = {};
  uint32_t ngram_layer_count = 0;
  uint32_t ngram_layers[16] = {};
  float rotary_theta = 0.0f;
  uint32_t quant_block = 0;
};

struct CheckpointView : HeaderValues {
  const uint8_t *image = nullptr;  // not owned
  uint32_t n_extra_words = 0;
  uint32_t kv_bits = 0;
  uint32_t qkv_conv_taps = 0;
  std::vector<float> extra_words;
  std::vector<TensorView> tensors;
};

// Fills `view` from the image; true when every check passes. After false the view
// holds partial data and only release_checkpoint_view may follow. A format-v1 image
// is refused with one line on standard error.
bool parse_checkpoint(CheckpointView &view, const uint8_t *image, uint64_t size);

// The exact byte size a tensor of this description must have, or kInvalidTensorSize.
uint64_t tensor_byte_size(uint8_t kind, uint8_t rank, const uint32_t dims[4], uint32_t group,
                          int32_t bits);

// Code bytes of one group of `group` codes of width `bits` (0 read as 4, 5 = ternary),
// or -1 for a width the weight kernels cannot decode.
int64_t quant_group_code_bytes(int32_t bits, uint32_t group);

void release_checkpoint_view(CheckpointView &view);

}  // namespace velmor
