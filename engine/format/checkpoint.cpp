/*
 * Turns a raw .qelt image into a view whose tensors point straight into it. The size and tag are
 * tested first, then the header is copied and judged, the extra words are read, and finally the
 * directory entries are checked one by one. Later stages rely on bounds proved by earlier ones, so
 * their order matters. The size a tensor must have is computed from its description with overflow
 * checks and compared with the size its entry claims; only a blob's claimed size is taken as it
 * stands.
 */
#include "engine/format/checkpoint.h"

#include <cmath>
#include <cstdio>

#include "engine/format/byte_reader.h"

namespace velmor {

namespace {

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The caller must have checked that kHeaderBytes are there: the last read, four bytes at 0xC0,
// ends exactly at 196.
void read_header_fields(CheckpointView &view, const uint8_t *h) {
  view.kv_position_cap = read_u32(h + 0x0C);
  view.kv_bits = read_u32(h + 0x10);
  view.vocab_size = read_u32(h + 0x14);
  view.tokenizer_size = read_u32(h + 0x18);
  view.d_model = read_u32(h + 0x1C);
  view.n_heads = read_u32(h + 0x20);
  view.n_kv_heads = read_u32(h + 0x24);
  view.n_layers = read_u32(h + 0x28);
  view.head_dim = read_u32(h + 0x2C);
  view.v_head_dim = read_u32(h + 0x30);
  view.max_context = read_u32(h + 0x34);
  view.mixer_width = read_u32(h + 0x38);
  view.stream_count = read_u32(h + 0x3C);
  view.local_window = read_u32(h + 0x40);
  view.global_layer_mask = read_u64(h + 0x44);
  view.qkv_conv_taps = read_u32(h + 0x4C);
  view.ngram_rows = read_u32(h + 0x50);
  view.ngram_row_width = read_u32(h + 0x54);
  view.ngram_heads = read_u32(h + 0x58);
  view.ngram_conv_taps = read_u32(h + 0x5C);
  view.ngram_conv_dilation = read_u32(h + 0x60);
  view.ngram_seed_stride = read_u32(h + 0x64);
  view.ngram_order_groups = read_u32(h + 0x68);
  for (int i = 0; i < 4; ++i) view.ngram_orders[i] = read_u32(h + 0x6C + 4 * i);
  view.ngram_layer_count = read_u32(h + 0x7C);
  for (int i = 0; i < 16; ++i) view.ngram_layers[i] = read_u32(h + 0x80 + 4 * i);
  view.rotary_theta = read_f32(h + 0xC0);
  // Not read from the file: it is fixed to the one group size entry_valid accepts for quantised
  // tensors.
  view.quant_block = kQuantGroup;
}

bool header_values_valid(const CheckpointView &v) {
  if (v.vocab_size == 0 || v.n_layers == 0 || v.n_heads == 0 || v.n_layers > 64) return false;
  if (v.n_kv_heads == 0 || v.tokenizer_size > v.vocab_size) return false;
  if (v.d_model == 0 || v.d_model % 32 != 0) return false;
  if (v.head_dim < 1 || v.head_dim > 256 || v.head_dim % 16 != 0) return false;
  if (v.v_head_dim < 1 || v.v_head_dim > 256 || v.v_head_dim % 16 != 0) return false;
  if (v.n_heads % v.n_kv_heads != 0) return false;
  // For a d_model of 320 the smallest width accepted is 512.
  if (v.mixer_width < v.d_model || !is_power_of_two(v.mixer_width)) return false;
  if (v.stream_count < 1 || v.stream_count > 8) return false;
  // The limits 16 and 4 are the lengths of ngram_layers and ngram_orders, so the loop below stays
  // inside its array.
  if (v.qkv_conv_taps > 8 || v.ngram_layer_count > 16 || v.ngram_order_groups > 4) return false;
  if (v.ngram_layer_count > 0) {
    if (v.ngram_order_groups == 0 || v.ngram_rows == 0 || v.ngram_heads == 0) return false;
    if (v.ngram_heads % v.ngram_order_groups != 0) return false;
    if (v.ngram_row_width == 0 || v.ngram_conv_taps == 0 || v.ngram_conv_dilation == 0)
      return false;
    for (uint32_t i = 0; i < v.ngram_layer_count; ++i)
      if (v.ngram_layers[i] >= v.n_layers) return false;
  }
  if (v.max_context == 0) return false;
  return v.rotary_theta > 0.0f;  // false for NaN as well
}

bool entry_valid(TensorView &t, const uint8_t *entry, const uint8_t *image, uint64_t size) {
  t.kind = entry[0];
  t.rank = entry[1];
  for (int d = 0; d < 4; ++d) t.dims[d] = read_u32(entry + 4 + 4 * d);
  const uint64_t offset = read_u64(entry + 20);
  const uint64_t byte_size = read_u64(entry + 28);
  t.group = read_u32(entry + 36);
  t.bits = read_i32(entry + 40);

  // Written so that no sum can wrap: offset + byte_size <= size.
  if (offset > size || byte_size > size - offset) return false;
  // Alignment is that of the offset within the image. An unknown kind also gets 2 here and is
  // refused by the size comparison below.
  const uint64_t alignment = t.kind == kTensorF32 ? 4 : t.kind == kTensorBlob ? 1 : 2;
  if (offset % alignment != 0) return false;

  if (t.kind == kTensorQuantized) {
    if (t.group != kQuantGroup) return false;
    if (byte_size != tensor_byte_size(t.kind, t.rank, t.dims, t.group, t.bits)) return false;
    // The size comparison has already ruled out unknown widths and overflowing products, so
    // repeating the arithmetic here is exact. Columns round up to whole groups: 200 columns take
    // two groups of 128.
    const uint64_t groups = (uint64_t{t.dims[1]} + t.group - 1) / t.group;
    const uint64_t code_bytes =
        uint64_t{t.dims[0]} * groups * uint64_t(quant_group_code_bytes(t.bits, t.group));
    // code_bytes < byte_size <= size - offset, so the sum cannot wrap.
    if ((offset + code_bytes) % 2 != 0) return false;
  } else if (t.kind == kTensorBlob) {
    // A blob has no shape to derive a size from, so a rank other than 0 is refused.
    if (t.rank != 0) return false;
  } else if (byte_size != tensor_byte_size(t.kind, t.rank, t.dims, t.group, t.bits)) {
    return false;
  }
  t.data = image + offset;
  t.byte_size = byte_size;
  return true;
}

}  // namespace

// With groups of 128, width 3 gives 48 bytes and ternary 32, as four ternary codes share a byte.
int64_t quant_group_code_bytes(int32_t bits, uint32_t group) {
  // Widths the weight kernels decode; anything else is refused while parsing rather
  // than discovered later inside a kernel.
  switch (bits) {
    case 0: return int64_t{4} * group / 8;
    case 1:
    case 2:
    case 3:
    case 4: return int64_t{bits} * group / 8;
    case 5: return int64_t{group} / 4;
    default: return -1;
  }
}

// With groups of 128, a 1000 x 200 matrix of width 4 has 2000 groups of 64 code bytes plus a
// 2-byte scale, 132000 bytes in all.
uint64_t tensor_byte_size(uint8_t kind, uint8_t rank, const uint32_t dims[4], uint32_t group,
                          int32_t bits) {
  if (kind == kTensorQuantized) {
    if (rank != 2 || dims[0] == 0 || dims[1] == 0 || group == 0) return kInvalidTensorSize;
    const int64_t code_bytes = quant_group_code_bytes(bits, group);
    if (code_bytes <= 0) return kInvalidTensorSize;
    const uint64_t groups = (uint64_t{dims[1]} + group - 1) / group;
    const uint64_t row_groups = uint64_t{dims[0]} * groups;  // < 2^64: both below 2^32
    const uint64_t per_group = uint64_t(code_bytes) + 2;
    if (row_groups > kInvalidTensorSize / per_group) return kInvalidTensorSize;
    return row_groups * per_group;
  }
  if (kind == kTensorFp16 || kind == kTensorF32) {
    if (rank > 4) return kInvalidTensorSize;
    // The largest element counts whose size in bytes still fits 64 bits. Rank 0 skips the loop and
    // counts as one element.
    const uint64_t limit = kind == kTensorFp16 ? (uint64_t{1} << 63) - 1 : (uint64_t{1} << 62) - 1;
    uint64_t count = 1;
    for (int k = 0; k < rank; ++k) {
      if (dims[k] == 0 || count > limit / dims[k]) return kInvalidTensorSize;
      count *= dims[k];
    }
    return count * (kind == kTensorFp16 ? 2 : 4);
  }
  return kInvalidTensorSize;
}

bool parse_checkpoint(CheckpointView &view, const uint8_t *image, uint64_t size) {
  view.image = image;
  if (size < kHeaderBytes) return false;
  const uint32_t tag = read_u32(image);
  if (tag == kQeltTagV1) {
    std::fprintf(stderr,
                 "velmor: this is a format-v1 .qelt (tag 0x%08X); the engine reads format v2 "
                 "(tag 0x%08X) - re-export the checkpoint\n",
                 kQeltTagV1, kQeltTagV2);
    return false;
  }
  if (tag != kQeltTagV2) return false;

  // Clears whatever an earlier parse left in the view, which is why the image pointer is set
  // again.
  view = CheckpointView{};
  view.image = image;
  view.n_tensors = read_u32(image + 0x04);
  view.n_extra_words = read_u32(image + 0x08);
  if (view.n_extra_words != kExtraWordCount) return false;
  read_header_fields(view, image);
  if (!header_values_valid(view)) return false;

  if (size - kHeaderBytes < 4 * kExtraWordCount) return false;
  view.extra_words.resize(kExtraWordCount);
  for (uint64_t i = 0; i < kExtraWordCount; ++i)
    view.extra_words[i] = read_f32(image + kHeaderBytes + 4 * i);

  // The check before the extra words proved size >= 308, so the subtraction cannot wrap. Bounding
  // the count before the resize keeps a false one from forcing a huge allocation: a 1000-byte
  // image has room for 15 entries.
  if (view.n_tensors > (size - kDirectoryOffset) / kEntryBytes) return false;
  view.tensors.resize(view.n_tensors);
  for (uint32_t i = 0; i < view.n_tensors; ++i) {
    const uint8_t *entry = image + kDirectoryOffset + kEntryBytes * uint64_t{i};
    if (!entry_valid(view.tensors[i], entry, image, size)) return false;
  }
  return true;
}

// Swapping frees the storage, which clear() would keep. Pointers to elements of `tensors` dangle
// afterwards; the image is left to its owner.
void release_checkpoint_view(CheckpointView &view) {
  std::vector<TensorView>().swap(view.tensors);
  std::vector<float>().swap(view.extra_words);
}

}  // namespace velmor
