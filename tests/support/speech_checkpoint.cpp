/*
 * Writes synthetic checkpoints from a config and binds models to their bytes. Builder::build fills
 * the header, then adds tensors one after another through the writer, drawing random values from
 * one seeded generator and recording name-to-index pairs that SpeechCheckpoint::at looks up later.
 * Matrices pass through add_quantized_matrix, which rotates 128-value groups, picks a scale and
 * packs the nearest level codes. Because the generator and the indices advance with the calls,
 * adding or moving a tensor can change the values and indices of those after it. BoundSpeechModel
 * keeps the image bytes beside the model bound to them.
 */
#include "tests/support/speech_checkpoint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "engine/model/binding.h"

namespace velmor::testing {

namespace {

constexpr uint32_t kGroup = 128;

// Small deterministic generator: the checkpoints must be the same on every run.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint32_t next() {
    // Unsigned overflow wraps, giving arithmetic modulo 2^64. The shift then keeps the top 31
    // bits, the better ones in this kind of generator, and uniform() relies on that range when it
    // scales by 2 / 2^31.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next()) * (2.0f / 2147483648.0f) - 1.0f; }
};

// Walsh-Hadamard transform, in place, normalised by 1/sqrt(128). With that factor it preserves
// length and is its own inverse.
void rotate(float *v) {
  for (uint32_t h = 1; h < kGroup; h *= 2)
    for (uint32_t i = 0; i < kGroup; i += 2 * h)
      for (uint32_t j = i; j < i + h; ++j) {
        const float a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
  const float norm = 1.0f / std::sqrt(static_cast<float>(kGroup));
  for (uint32_t j = 0; j < kGroup; ++j) v[j] *= norm;
}

// Float levels of a width, ascending, and the code each level is stored as.
std::vector<float> levels_of(int32_t bits) {
  // These are the words build() puts in the file, so the codes are chosen against the levels the
  // checkpoint carries.
  const std::array<float, 28> c = speech_extra_words();
  const float root = std::sqrt(static_cast<float>(kGroup));
  switch (bits) {
    case 1:
      return {-0.7978845f / root, 0.7978845f / root};
    case 2:
      return {c.begin(), c.begin() + 4};
    case 3:
      return {c.begin() + 4, c.begin() + 12};
    case 5:
      return {-1.2240064f / root, 0.0f, 1.2240064f / root};
    default:
      return {c.begin() + 12, c.end()};
  }
}

// Bits are ORed in, so the group must start zeroed and each position be written once. code is an
// index into the ascending levels.
void put_code(uint8_t *group, int32_t bits, uint32_t j, uint32_t code) {
  switch (bits) {
    case 1:
      group[j / 8] |= static_cast<uint8_t>(code << (j % 8));
      break;
    case 2:
      group[j / 4] |= static_cast<uint8_t>(code << (2 * (j % 4)));
      break;
    case 3: {
      const uint32_t bit = 3 * j;
      group[bit / 8] |= static_cast<uint8_t>(code << (bit % 8));
      // A code starting at bit 6 or 7 spills into the next byte. For j = 2 and code 5 the start is
      // bit 6: byte 0 gets the low two bits (01) and byte 1 the remaining 1. The last code of a
      // group starts at bit 381 and ends within byte 47.
      if (bit % 8 > 5) group[bit / 8 + 1] |= static_cast<uint8_t>(code >> (8 - bit % 8));
      break;
    }
    case 5: {
      static const uint8_t kField[3] = {3, 0, 1};  // -t, 0, +t
      group[j / 4] |= static_cast<uint8_t>(kField[code] << (2 * (j % 4)));
      break;
    }
    default:
      group[j / 2] |= static_cast<uint8_t>(code << (4 * (j % 2)));
      break;
  }
}

std::vector<float> random_values(Random &rng, size_t count, float center, float spread) {
  std::vector<float> v(count);
  for (float &x : v) x = center + spread * rng.uniform();
  return v;
}

// Adds tensors to the writer and remembers their indices. The names go only into out_.index; the
// writer receives just shapes and values. Config and output are held by reference, so both must
// outlive the builder.
class Builder {
 public:
  Builder(const SpeechCheckpointConfig &c, SpeechCheckpoint &out)
      : c_(c), out_(out), rng_(c.seed) {}

  void name(const std::string &n, size_t i) { out_.index[n] = i; }

  size_t matrix(const std::string &n, uint64_t rows, uint64_t cols) {
    // The spread shrinks with the row length, so a row's expected squared norm stays near 1/3
    // whatever cols is.
    const float spread = 1.0f / std::sqrt(static_cast<float>(cols));
    std::vector<float> v = random_values(rng_, rows * cols, 0.0f, spread);
    const size_t i = add_quantized_matrix(out_.writer, static_cast<uint32_t>(rows),
                                          static_cast<uint32_t>(cols), c_.weight_bits, v);
    name(n, i);
    return i;
  }

  size_t half(const std::string &n, std::vector<uint32_t> dims, float center, float spread) {
    uint64_t count = 1;
    for (uint32_t d : dims) count *= d;
    // A spread of 0 yields exactly center, which the gates use, but the generator still advances
    // once per value.
    std::vector<float> v = random_values(rng_, count, center, spread);
    const size_t i = out_.writer.add_fp16(dims, v);
    name(n, i);
    return i;
  }

  size_t norm(const std::string &n, uint32_t width) { return half(n, {width}, 1.0f, 0.1f); }

  // An a x a factor near the identity, so the Kronecker maps stay well scaled.
  size_t factor(const std::string &n, uint32_t size) {
    std::vector<float> v = random_values(rng_, uint64_t{size} * size, 0.0f, 0.05f);
    for (uint32_t i = 0; i < size; ++i) v[uint64_t{i} * size + i] += 1.0f;
    const uint32_t dims[2] = {size, size};
    const size_t i = out_.writer.add_fp16(dims, v);
    name(n, i);
    return i;
  }

  void mixer_block(const std::string &n) {
    const uint32_t m = c_.mixer_width;
    // a is the largest power of two not above sqrt(m): 1024 gives 32 x 32, 512 gives 16 x 32. m
    // must be a multiple of a for a * b to equal m.
    const uint32_t a = uint32_t{1} << ((std::bit_width(m) - 1) / 2);
    const uint32_t b = m / a;
    name(n, half(n + ".in_scale", {m}, 1.0f, 0.1f));
    half(n + ".gate_mul", {m}, 1.0f, 0.1f);
    half(n + ".gate_bias", {m}, 0.0f, 0.1f);
    half(n + ".mid_scale", {m}, 1.0f, 0.1f);
    half(n + ".out_scale", {m}, 0.5f, 0.1f);
    for (int k = 1; k <= 3; ++k) {
      factor(n + ".kron_a" + std::to_string(k), a);
      factor(n + ".kron_b" + std::to_string(k), b);
    }
    half(n + ".router_w", {c_.d_model, 8}, 0.0f, 0.1f);
    half(n + ".router_basis", {8, m}, 0.0f, 0.1f);
  }

  void stream_mix_block(const std::string &n, uint32_t layers, uint32_t streams) {
    name(n, half(n + ".alpha_pre", {layers}, 0.1f, 0.05f));
    half(n + ".alpha_post", {layers}, 0.1f, 0.05f);
    half(n + ".alpha_res", {layers}, 0.1f, 0.05f);
    half(n + ".bias_pre", {layers, streams}, 0.0f, 0.1f);
    half(n + ".bias_post", {layers, streams}, 0.0f, 0.1f);
    half(n + ".bias_res", {layers, streams, streams}, 0.0f, 0.1f);
    const uint64_t width = uint64_t{streams} * c_.d_model;
    // Rows run layer by layer, with one per stream for pre and post and streams x streams per
    // layer for res. Six layers of four streams make 24, 24 and 96 rows.
    matrix(n + ".pre", uint64_t{layers} * streams, width);
    matrix(n + ".post", uint64_t{layers} * streams, width);
    matrix(n + ".res", uint64_t{layers} * streams * streams, width);
  }

  void permutation(const std::string &n) {
    std::vector<float> v(c_.mixer_width);
    for (uint32_t i = 0; i < c_.mixer_width; ++i) v[i] = static_cast<float>(i);
    // Fisher-Yates shuffle: swapping keeps each index present exactly once. The indices are stored
    // as floats, which are exact up to 2^24.
    for (uint32_t i = c_.mixer_width; i > 1; --i) std::swap(v[i - 1], v[rng_.next() % i]);
    const uint32_t dims[1] = {c_.mixer_width};
    name(n, out_.writer.add_f32(dims, v));
  }

  void build();

 private:
  const SpeechCheckpointConfig &c_;
  SpeechCheckpoint &out_;
  Random rng_;
};

void Builder::build() {
  QeltHeader &h = out_.writer.header;
  const uint32_t d = c_.d_model, heads = c_.n_heads, kv = c_.n_kv_heads;
  const uint32_t hd = c_.head_dim, vd = c_.v_head_dim, layers = c_.decoder_layers;
  h.vocab_size = c_.vocab_size;
  h.d_model = d;
  h.n_heads = heads;
  h.n_kv_heads = kv;
  h.n_layers = layers;
  h.head_dim = hd;
  h.v_head_dim = vd;
  h.max_context = c_.max_context;
  h.mixer_width = c_.mixer_width;
  h.stream_count = c_.stream_count;
  h.local_window = c_.local_window;
  h.global_layer_mask = c_.global_layer_mask;
  h.qkv_conv_taps = c_.qkv_conv_taps;
  h.kv_bits = c_.kv_bits;
  h.kv_position_cap = c_.kv_position_cap;
  h.rotary_theta = c_.rotary_theta;
  h.tokenizer_size = c_.tokenizer_size;
  if (c_.ngram_layers.size() > 16) throw std::invalid_argument("at most 16 n-gram layers");
  h.ngram_layer_count = static_cast<uint32_t>(c_.ngram_layers.size());
  for (size_t k = 0; k < c_.ngram_layers.size(); ++k) h.ngram_layers[k] = c_.ngram_layers[k];
  if (!c_.ngram_layers.empty()) {
    h.ngram_rows = c_.ngram_rows;
    h.ngram_row_width = c_.ngram_row_width;
    h.ngram_heads = c_.ngram_heads;
    h.ngram_order_groups = c_.ngram_order_groups;
    h.ngram_conv_taps = c_.ngram_conv_taps;
    h.ngram_conv_dilation = c_.ngram_conv_dilation;
    for (uint32_t g = 0; g < c_.ngram_order_groups && g < 4; ++g) h.ngram_orders[g] = 2 + g;
  }
  out_.writer.extra_words = speech_extra_words();

  matrix("embedding", c_.vocab_size, d);
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string p = "decoder." + std::to_string(l) + ".";
    norm(p + "attn_norm", d);
    matrix(p + "wq", uint64_t{heads} * hd, d);
    matrix(p + "wk", uint64_t{kv} * hd, d);
    matrix(p + "wv", uint64_t{kv} * vd, d);
    if (c_.qkv_conv_taps != 0) {
      const uint32_t taps = c_.qkv_conv_taps;
      half(p + "q_taps", {taps, heads * hd}, 0.0f, 0.3f);
      half(p + "k_taps", {taps, kv * hd}, 0.0f, 0.3f);
      half(p + "v_taps", {taps, kv * vd}, 0.0f, 0.3f);
    }
    norm(p + "q_norm", hd);
    norm(p + "k_norm", hd);
    matrix(p + "wgate", uint64_t{heads} * vd, d);
    matrix(p + "wo", d, uint64_t{heads} * vd);
    norm(p + "post_attn_norm", d);
    half(p + "attn_gate", {1}, 0.5f, 0.0f);
    norm(p + "pre_mixer_norm", d);
    mixer_block(p + "mixer");
  }
  stream_mix_block("decoder_mix", layers, c_.stream_count);
  permutation("mixer_perm1");
  permutation("mixer_perm2");
  for (size_t k = 0; k < c_.ngram_layers.size(); ++k) {
    const std::string p = "ngram." + std::to_string(k) + ".";
    matrix(p + "table", uint64_t{c_.ngram_heads} * c_.ngram_rows, c_.ngram_row_width);
    matrix(p + "key", d, d);
    matrix(p + "value", d, d);
    half(p + "taps", {c_.ngram_conv_taps, d}, 0.0f, 0.3f);
  }
  norm("final_norm", d);
  // Text-only checkpoints end after the vocabulary: speech config, cross-attention, encoder,
  // convolution and filterbank tensors are left out, and asking at() for one of them throws. A
  // tokenizer_size of 0 means the vocabulary gets vocab_size entries.
  if (c_.text_only) {
    const uint32_t entries = c_.tokenizer_size != 0 ? c_.tokenizer_size : c_.vocab_size;
    out_.vocabulary = speech_vocabulary(entries, c_.languages);
    name("vocabulary", out_.writer.add_blob(out_.vocabulary.build()));
    return;
  }
  // First of the language ids, counted back from the end of the vocabulary: 4000 entries and three
  // languages give 3997. The language list must not be longer than the vocabulary, or the unsigned
  // subtraction wraps.
  const uint32_t base = c_.vocab_size - static_cast<uint32_t>(c_.languages.size());
  const std::array<float, 13> config = {3246.0f,
                                        1.0f,
                                        static_cast<float>(base),
                                        static_cast<float>(c_.encoder_layers),
                                        static_cast<float>(c_.encoder_stream_count),
                                        static_cast<float>(c_.depthwise_kernel),
                                        static_cast<float>(c_.conv_channels),
                                        static_cast<float>(c_.conv_stages),
                                        static_cast<float>(c_.mel_bands),
                                        16000.0f,
                                        static_cast<float>(c_.fft_size),
                                        static_cast<float>(c_.window_length),
                                        static_cast<float>(c_.hop_length)};
  name("speech_config", out_.writer.add_speech_config(config));
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string p = "cross." + std::to_string(l) + ".";
    norm(p + "norm", d);
    matrix(p + "wq", uint64_t{heads} * hd, d);
    // Cross-attention keys and values use the full head count, unlike the self-attention matrices,
    // which use n_kv_heads.
    matrix(p + "wk", uint64_t{heads} * hd, d);
    matrix(p + "wv", uint64_t{heads} * vd, d);
    matrix(p + "wgate", uint64_t{heads} * vd, d);
    matrix(p + "wo", d, uint64_t{heads} * vd);
    norm(p + "q_norm", hd);
    norm(p + "k_norm", hd);
    norm(p + "post_norm", d);
    half(p + "gate", {1}, 0.5f, 0.0f);
  }
  half("position_gate", {1}, 0.25f, 0.0f);
  for (uint32_t e = 0; e < c_.encoder_layers; ++e) {
    const std::string p = "encoder." + std::to_string(e) + ".";
    for (int k = 0; k < 6; ++k) norm(p + "norm" + std::to_string(k), d);
    matrix(p + "wq", uint64_t{heads} * hd, d);
    matrix(p + "wk", uint64_t{kv} * hd, d);
    matrix(p + "wv", uint64_t{kv} * vd, d);
    matrix(p + "wgate", uint64_t{heads} * vd, d);
    matrix(p + "wo", d, uint64_t{heads} * vd);
    norm(p + "q_norm", hd);
    norm(p + "k_norm", hd);
    half(p + "attn_gate", {1}, 0.5f, 0.0f);
    matrix(p + "pointwise1", 2 * uint64_t{d}, d);
    matrix(p + "pointwise2", d, d);
    half(p + "depthwise", {c_.depthwise_kernel, d}, 0.0f, 0.3f);
    mixer_block(p + "mixer1");
    mixer_block(p + "mixer2");
  }
  stream_mix_block("encoder_mix", c_.encoder_layers, c_.encoder_stream_count);
  norm("encoder_final_norm", d);
  const uint32_t channels = c_.conv_channels;
  half("conv.stage1", {9, channels}, 0.0f, 0.3f);
  // Tracks how many mel bands remain after each halving, rounding up. With 80 bands and two stages
  // it goes 80, 40, 20, so 128 channels give the projection 128 * 20 = 2560 columns.
  uint32_t bands = (c_.mel_bands + 1) / 2;
  for (uint32_t s = 2; s <= c_.conv_stages; ++s) {
    half("conv." + std::to_string(s) + ".depthwise", {9, channels}, 0.0f, 0.3f);
    matrix("conv." + std::to_string(s) + ".pointwise", channels, channels);
    bands = (bands + 1) / 2;
  }
  matrix("conv.projection", d, uint64_t{channels} * bands);
  const std::vector<float> filterbank = mel_filterbank(c_.fft_size, c_.mel_bands);
  const uint32_t fb_dims[2] = {c_.fft_size / 2 + 1, c_.mel_bands};
  name("mel_filterbank", out_.writer.add_f32(fb_dims, filterbank));

  out_.vocabulary = speech_vocabulary(c_.vocab_size, c_.languages);
  name("vocabulary", out_.writer.add_blob(out_.vocabulary.build()));
  for (uint32_t i = 0; i < c_.extra_blobs; ++i) {
    const uint8_t bytes[3] = {1, 2, static_cast<uint8_t>(i)};
    out_.writer.add_blob(bytes);
  }
}

}  // namespace

// Evenly spaced books running from -1 to 1, ascending as the midpoint search needs: the 2-bit one
// is -1, -1/3, 1/3, 1. With a peak of 1, a multi-level group's scale equals its largest rotated
// magnitude, before rounding to fp16.
std::array<float, 28> speech_extra_words() {
  std::array<float, 28> w{};
  for (int k = 0; k < 4; ++k) w[k] = (static_cast<float>(k) - 1.5f) / 1.5f;
  for (int k = 0; k < 8; ++k) w[4 + k] = (static_cast<float>(k) - 3.5f) / 3.5f;
  for (int k = 0; k < 16; ++k) w[12 + k] = (static_cast<float>(k) - 7.5f) / 7.5f;
  return w;
}

// Takes values in row-major order and splits each row into groups that are zero-padded, rotated,
// scaled and coded on their own. Throws when the value count is not rows * cols. Zero bits is
// coded as 4-bit but still passed to the writer as 0.
size_t add_quantized_matrix(QeltWriter &writer, uint32_t rows, uint32_t cols, int32_t bits,
                            std::span<const float> values) {
  if (values.size() != uint64_t{rows} * cols) throw std::invalid_argument("matrix value count");
  const int32_t width = bits == 0 ? 4 : bits;
  const std::vector<float> levels = levels_of(width);
  std::vector<float> midpoints;
  for (size_t k = 0; k + 1 < levels.size(); ++k)
    midpoints.push_back(0.5f * (levels[k] + levels[k + 1]));
  const float top = std::max(std::fabs(levels.front()), std::fabs(levels.back()));
  const uint64_t groups = (uint64_t{cols} + kGroup - 1) / kGroup;
  const uint32_t code_bytes = group_code_bytes(bits);
  std::vector<uint8_t> codes(rows * groups * code_bytes, 0);
  std::vector<uint16_t> scales(rows * groups);
  float v[kGroup];
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < groups; ++g) {
      for (uint32_t j = 0; j < kGroup; ++j) {
        const uint64_t col = g * kGroup + j;
        v[j] = col < cols ? values[r * cols + col] : 0.0f;
      }
      rotate(v);
      float largest = 0.0f, mean = 0.0f;
      for (float x : v) {
        largest = std::max(largest, std::fabs(x));
        mean += std::fabs(x) / kGroup;
      }
      // Multi-level widths span the largest value; sign-like widths (1-bit, ternary)
      // match the mean magnitude instead, which keeps their error near the optimum.
      float s = largest / top;
      // One-bit levels land on plus and minus the mean magnitude. Ternary ones land on 1.5 times
      // the mean, so values under about 0.75 of the mean are coded as zero.
      if (width == 1) s = mean / top;
      if (width == 5) s = 1.5f * mean / top;
      // A group of zeros would give scale 0 and a division by zero below, so it takes 1.
      const uint16_t half_scale = float_to_half(s > 0.0f ? s : 1.0f);
      scales[r * groups + g] = half_scale;
      // The codes are chosen against the rounded fp16 scale, the one that is stored, not the float
      // it came from.
      const float scale = half_to_float(half_scale);
      uint8_t *group = codes.data() + (r * groups + g) * code_bytes;
      for (uint32_t j = 0; j < kGroup; ++j) {
        const float x = v[j] / scale;
        // Counts the midpoints below x, which is the index of the nearest level; a tie takes the
        // lower one and values beyond the ends take the end codes. With 2-bit midpoints -2/3, 0
        // and 2/3, x = 0.4 gives code 2.
        uint32_t code = 0;
        while (code < midpoints.size() && x > midpoints[code]) ++code;
        put_code(group, width, j, code);
      }
    }
  }
  return writer.add_quantized_raw(rows, cols, bits, codes, scales);
}

// Triangular filters evenly spaced on the mel scale from 0 to 8000 Hz, stored one row per
// frequency bin. Neighbours overlap: filter j rises from edge j to edge j + 1 and falls to edge j
// + 2, hence bands + 2 edges.
std::vector<float> mel_filterbank(uint32_t fft_size, uint32_t bands) {
  const uint32_t bins = fft_size / 2 + 1;
  auto to_mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto to_hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(bands + 2);
  const double top = to_mel(8000.0);
  for (uint32_t i = 0; i < bands + 2; ++i) edges[i] = to_hz(top * i / (bands + 1));
  std::vector<float> fb(uint64_t{bins} * bands, 0.0f);
  for (uint32_t k = 0; k < bins; ++k) {
    // Bin centre at a 16 kHz sample rate: bin 16 of a 512-point transform is 500 Hz.
    const double f = 16000.0 * k / fft_size;
    for (uint32_t j = 0; j < bands; ++j) {
      const double lo = edges[j], mid = edges[j + 1], hi = edges[j + 2];
      double w = 0.0;
      if (f > lo && f < hi) w = f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
      fb[uint64_t{k} * bands + j] = static_cast<float>(w);
    }
  }
  return fb;
}

SpeechCheckpointConfig text_checkpoint_config() {
  SpeechCheckpointConfig c;
  c.text_only = true;
  return c;
}

SpeechCheckpointConfig real_size_speech_config() {
  SpeechCheckpointConfig c;
  c.d_model = 512;
  c.n_heads = 8;
  c.n_kv_heads = 2;
  c.head_dim = 64;
  c.v_head_dim = 64;
  c.decoder_layers = 6;
  c.stream_count = 4;
  c.mixer_width = 1024;
  c.qkv_conv_taps = 3;
  c.max_context = 448;
  c.ngram_layers = {1, 4};
  c.ngram_rows = 1024;
  c.ngram_row_width = 64;
  c.ngram_heads = 4;
  c.ngram_order_groups = 2;
  c.ngram_conv_taps = 4;
  c.ngram_conv_dilation = 1;
  c.encoder_layers = 7;
  c.encoder_stream_count = 2;
  c.depthwise_kernel = 15;
  c.conv_channels = 128;
  c.conv_stages = 2;
  c.mel_bands = 80;
  c.fft_size = 512;
  c.window_length = 400;
  c.hop_length = 160;
  c.vocab_size = 4000;
  return c;
}

size_t SpeechCheckpoint::at(const std::string &name) const {
  const auto it = index.find(name);
  if (it == index.end()) throw std::out_of_range("no tensor named " + name);
  return it->second;
}

SpeechCheckpoint make_speech_checkpoint(const SpeechCheckpointConfig &config) {
  SpeechCheckpoint out;
  Builder(config, out).build();
  return out;
}

// The bytes move into image before anything is bound, and binding is given image's own storage
// rather than the moved-from parameter. The result of binding lands in ok, so callers have to
// check it.
BoundSpeechModel::BoundSpeechModel(std::vector<uint8_t> bytes, int32_t threads)
    : image(std::move(bytes)) {
  init_speech_model(*model);
  if (threads > 0) {
    // A positive count replaces the pool as init_speech_model left it, stopping it before the new
    // start; zero or a negative count keeps it.
    stop_compute_pool(model->pool);
    start_compute_pool(model->pool, threads);
  }
  ok = bind_speech_model(*model, image.data(), image.size());
}

}  // namespace velmor::testing
