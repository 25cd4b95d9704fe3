/*
 * Collects tensors as byte blocks with their directory data and serialises them with a header into
 * one image. The add methods encode values and append to the tensor list, whose order is the
 * directory order. build() leaves the writer unchanged, so it can be called again after an edit,
 * and it writes overrides as given without checking them against each other. The half-precision
 * conversions serve the fp16 tensors and the scales of quantised ones.
 */
#include "tests/support/qelt_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velmor::testing {

namespace {

// Writes sizeof(T) bytes in host order, so the argument's type decides the field's width. memcpy
// is needed because 64-bit fields can sit at offsets that are not multiples of 8, such as
// global_layer_mask at 0x44.
template <class T>
void put(std::vector<uint8_t> &out, size_t at, T value) {
  if (at + sizeof value > out.size()) throw std::out_of_range("patch beyond the image");
  std::memcpy(out.data() + at, &value, sizeof value);
}

TensorSpec make_entry(uint8_t kind, std::span<const uint32_t> dims) {
  if (dims.size() > 4) throw std::invalid_argument("rank above 4");
  TensorSpec entry;
  entry.kind = kind;
  entry.rank = static_cast<uint8_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) entry.dims[i] = dims[i];
  return entry;
}

// The product over no dimensions is 1, so a rank-0 f32 or fp16 tensor takes exactly one value.
uint64_t element_count(std::span<const uint32_t> dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) n *= d;
  return n;
}

}  // namespace

QeltWriter::QeltWriter() = default;

// A group holds 128 codes: width 3 takes 3 * 128 / 8 = 48 bytes, and ternary takes 32, as many as
// width 2.
uint32_t group_code_bytes(int32_t bits) {
  if (bits == 0) return 64;
  if (bits == 5) return 32;
  return static_cast<uint32_t>(bits) * 128 / 8;
}

void set_ngram_header(QeltHeader &h) {
  h.n_layers = 2;
  h.ngram_layer_count = 1;
  h.ngram_layers[0] = 1;
  h.ngram_order_groups = 2;
  h.ngram_rows = 8;
  h.ngram_heads = 4;
  h.ngram_row_width = 16;
  h.ngram_conv_taps = 3;
  h.ngram_conv_dilation = 1;
}

std::array<float, 13> QeltWriter::default_speech_config() {
  std::array<float, 13> v{};
  v[0] = 3246.0f;
  v[9] = 16000.0f;
  return v;
}

size_t QeltWriter::add_f32(std::span<const uint32_t> dims, std::span<const float> values) {
  if (values.size() != element_count(dims)) throw std::invalid_argument("f32 value count");
  TensorSpec entry = make_entry(2, dims);
  entry.data.resize(values.size() * 4);
  std::memcpy(entry.data.data(), values.data(), entry.data.size());
  tensors.push_back(std::move(entry));
  return tensors.size() - 1;
}

size_t QeltWriter::add_fp16(std::span<const uint32_t> dims, std::span<const float> values) {
  if (values.size() != element_count(dims)) throw std::invalid_argument("fp16 value count");
  TensorSpec entry = make_entry(1, dims);
  entry.data.resize(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t h = float_to_half(values[i]);
    std::memcpy(entry.data.data() + 2 * i, &h, 2);
  }
  tensors.push_back(std::move(entry));
  return tensors.size() - 1;
}

// Alignment 1 places the bytes directly after the data before them, without padding. The rank is
// 0, so only the byte size tells the length.
size_t QeltWriter::add_blob(std::span<const uint8_t> bytes) {
  TensorSpec entry = make_entry(4, {});
  entry.data.assign(bytes.begin(), bytes.end());
  entry.alignment = 1;
  tensors.push_back(std::move(entry));
  return tensors.size() - 1;
}

// Neither span is checked against rows and cols; a well-formed tensor needs group_code_bytes(bits)
// bytes and one scale for each group of each row.
size_t QeltWriter::add_quantized_raw(uint32_t rows, uint32_t cols, int32_t bits,
                                     std::span<const uint8_t> codes,
                                     std::span<const uint16_t> scales) {
  const uint32_t dims[2] = {rows, cols};
  TensorSpec entry = make_entry(3, dims);
  entry.group = 128;
  entry.bits = bits;
  entry.data.assign(codes.begin(), codes.end());
  const size_t at = entry.data.size();
  entry.data.resize(at + scales.size() * 2);
  std::memcpy(entry.data.data() + at, scales.data(), scales.size() * 2);
  tensors.push_back(std::move(entry));
  return tensors.size() - 1;
}

size_t QeltWriter::add_quantized_filled(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed) {
  // Rows are rounded up to whole groups: 130 columns make 2, so 3 rows of width 4 need 3 * 2 * 64
  // = 384 code bytes and 6 scales.
  const uint64_t groups = (uint64_t{cols} + 127) / 128;
  std::vector<uint8_t> codes(rows * groups * group_code_bytes(bits));
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t &c : codes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after few steps.
    c = static_cast<uint8_t>(state >> 24);
  }
  std::vector<uint16_t> scales(rows * groups, float_to_half(0.01f));
  return add_quantized_raw(rows, cols, bits, codes, scales);
}

size_t QeltWriter::add_speech_config(std::array<float, 13> values) {
  const uint32_t dims[1] = {13};
  return add_f32(dims, values);
}

std::vector<uint8_t> QeltWriter::build() const {
  const size_t directory_end = entry_offset(tensors.size());
  // Header and directory start zeroed; data is appended behind them, and each entry is filled in
  // as its tensor is placed.
  std::vector<uint8_t> out(directory_end, 0);
  const QeltHeader &h = header;
  put(out, field::tag, h.tag);
  // An override changes only the stored count; the directory is still sized by the real list.
  put(out, field::n_tensors, h.n_tensors.value_or(static_cast<uint32_t>(tensors.size())));
  put(out, field::n_extra_words, h.n_extra_words);
  put(out, field::kv_position_cap, h.kv_position_cap);
  put(out, field::kv_bits, h.kv_bits);
  put(out, field::vocab_size, h.vocab_size);
  put(out, field::tokenizer_size, h.tokenizer_size);
  put(out, field::d_model, h.d_model);
  put(out, field::n_heads, h.n_heads);
  put(out, field::n_kv_heads, h.n_kv_heads);
  put(out, field::n_layers, h.n_layers);
  put(out, field::head_dim, h.head_dim);
  put(out, field::v_head_dim, h.v_head_dim);
  put(out, field::max_context, h.max_context);
  put(out, field::mixer_width, h.mixer_width);
  put(out, field::stream_count, h.stream_count);
  put(out, field::local_window, h.local_window);
  put(out, field::global_layer_mask, h.global_layer_mask);
  put(out, field::qkv_conv_taps, h.qkv_conv_taps);
  put(out, field::ngram_rows, h.ngram_rows);
  put(out, field::ngram_row_width, h.ngram_row_width);
  put(out, field::ngram_heads, h.ngram_heads);
  put(out, field::ngram_conv_taps, h.ngram_conv_taps);
  put(out, field::ngram_conv_dilation, h.ngram_conv_dilation);
  put(out, field::ngram_seed_stride, h.ngram_seed_stride);
  put(out, field::ngram_order_groups, h.ngram_order_groups);
  for (size_t i = 0; i < 4; ++i) put(out, field::ngram_orders + 4 * i, h.ngram_orders[i]);
  put(out, field::ngram_layer_count, h.ngram_layer_count);
  for (size_t i = 0; i < 16; ++i) put(out, field::ngram_layers + 4 * i, h.ngram_layers[i]);
  put(out, field::rotary_theta, h.rotary_theta);
  // The 28 words fill bytes 196 to 307, between rotary_theta and the directory at 308, whatever
  // n_extra_words says.
  for (size_t i = 0; i < 28; ++i) put(out, 196 + 4 * i, extra_words[i]);

  for (size_t i = 0; i < tensors.size(); ++i) {
    const TensorSpec &t = tensors[i];
    uint64_t offset;
    // A given offset is only recorded in the directory; the tensor's data is not copied into the
    // image.
    if (t.offset) {
      offset = *t.offset;
    } else {
      const uint64_t a = t.alignment ? t.alignment : 1;
      // Rounds the current end up to a multiple of the alignment: with a single tensor the
      // directory ends at 352, so data aligned to 64 starts at 384. misalign is added after the
      // rounding, so it is not rounded away.
      offset = (out.size() + a - 1) / a * a + t.misalign;
      if (offset + t.data.size() > out.size()) out.resize(offset + t.data.size(), 0);
      std::memcpy(out.data() + offset, t.data.data(), t.data.size());
    }
    const size_t e = entry_offset(i);
    out[e + entry_field::kind] = t.kind;
    out[e + entry_field::rank] = t.rank;
    for (size_t d = 0; d < 4; ++d) put(out, e + entry_field::dims + 4 * d, t.dims[d]);
    put(out, e + entry_field::offset, offset);
    put(out, e + entry_field::byte_size, t.byte_size.value_or(t.data.size()));
    put(out, e + entry_field::group, t.group);
    put(out, e + entry_field::bits, t.bits);
  }
  return out;
}

// The suffix fixes how many bytes are overwritten; a patch reaching past the end throws
// std::out_of_range and leaves the image unchanged.
void patch_u8(std::vector<uint8_t> &image, size_t at, uint8_t value) { put(image, at, value); }
void patch_u32(std::vector<uint8_t> &image, size_t at, uint32_t value) { put(image, at, value); }
void patch_i32(std::vector<uint8_t> &image, size_t at, int32_t value) { put(image, at, value); }
void patch_u64(std::vector<uint8_t> &image, size_t at, uint64_t value) { put(image, at, value); }
void patch_f32(std::vector<uint8_t> &image, size_t at, float value) { put(image, at, value); }

// Unlike the patch helpers, the peek functions do not check the range: the bytes read must lie
// within the image.
uint32_t peek_u32(std::span<const uint8_t> image, size_t at) {
  uint32_t v;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}

uint64_t peek_u64(std::span<const uint8_t> image, size_t at) {
  uint64_t v;
  std::memcpy(&v, image.data() + at, 8);
  return v;
}

uint16_t float_to_half(float value) {
  const uint32_t x = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u);  // NaN
  // This is 65520, halfway between the largest half, 65504, and 65536; the tie goes to even and so
  // to infinity.
  if (abs >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow to inf
  if (abs < 0x38800000u) {
    // Subnormal half (or zero): scale into the 10-bit field with round-to-even.
    const float f = std::bit_cast<float>(abs) * 16777216.0f;  // 2^24
    // A result of 1024 is 0x400, the smallest normal half, so rounding up across that boundary
    // needs no case of its own. nearbyint rounds ties to even only in the default rounding mode.
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(f)));
  }
  // Thirteen mantissa bits are dropped. Adding 0xFFF plus the lowest kept bit carries a tie upward
  // only when that bit is 1, and the carry may run on into the exponent.
  const uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u);
  // Subtracting 112 << 23 changes the exponent bias from 127 to 15: 1.0 is 0x3F800000 and becomes
  // 0x3C00.
  return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    // Subnormal halves count in units of 2^-24; applying the sign by negation keeps -0.
    const float f = static_cast<float>(mant) * (1.0f / 16777216.0f);
    return sign ? -f : f;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

}  // namespace velmor::testing
