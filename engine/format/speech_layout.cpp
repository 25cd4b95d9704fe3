/*
 * Decides whether a parsed checkpoint directory holds the tensors, kinds and shapes that its
 * header and configuration imply. Positions come from SpeechLayout, and the small matchers has,
 * fp16 and quant compare one directory entry at a time. validate_speech_layout works in two steps:
 * the decoder part and the configuration tensor sit at positions that depend on the header alone,
 * and the values read there then fix where the encoder, convolution and filterbank tensors stand.
 * The first mismatch ends the check with false.
 */
#include "engine/format/speech_layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>

#include "engine/format/byte_reader.h"
#include "engine/format/speech_model.h"

namespace velmor {
namespace {

// True when tensor `index` exists with this kind, rank and leading dims. Expected dims
// are 64-bit products compared exactly, so a product that would wrap in 32 bits never
// matches a stored dim.
bool has(const CheckpointView &view, uint64_t index, uint8_t kind,
         std::initializer_list<uint64_t> dims) {
  // An index past the directory is a plain mismatch, so a loop over an oversized layer count stops
  // at the first absent tensor.
  if (index >= view.tensors.size()) return false;
  const TensorView &t = view.tensors[index];
  // Rank is compared before the loop so that k never runs past the tensor's own dims.
  if (t.kind != kind || t.rank != dims.size()) return false;
  size_t k = 0;
  for (uint64_t d : dims)
    if (t.dims[k++] != d) return false;
  return true;
}

bool has(const SpeechWeights &model, uint64_t index, uint8_t kind,
         std::initializer_list<uint64_t> dims) {
  return has(model.view, index, kind, dims);
}

// Source is a CheckpointView or a SpeechWeights; the matching overload of has is picked, so both
// kinds of caller share these matchers.
template <class Source>
bool fp16(const Source &m, uint64_t i, std::initializer_list<uint64_t> dims) {
  return has(m, i, kTensorFp16, dims);
}
template <class Source>
bool quant(const Source &m, uint64_t i, uint64_t rows, uint64_t cols) {
  return has(m, i, kTensorQuantized, {rows, cols});
}

// A float that must be a whole count of at least `low`: finite, in range before the
// truncation, so that no conversion is undefined.
bool config_int(float value, int64_t low, int64_t high, int32_t &out) {
  if (!std::isfinite(value)) return false;
  // With high = INT32_MAX the upper bound rounds to 2^31, and the largest f32 below that,
  // 2147483520, still fits int32_t.
  if (!(value >= static_cast<float>(low)) || !(value < static_cast<float>(high) + 1.0f))
    return false;
  // A fraction is dropped, not refused: with high = 8, a value of 8.5 passes and yields 8, while
  // 0.9 with low = 1 has already failed.
  const int64_t t = static_cast<int64_t>(value);
  if (t < low || t > high) return false;
  out = static_cast<int32_t>(t);
  return true;
}

uint64_t halve_up(uint64_t x) { return (x + 1) / 2; }

}  // namespace

void kronecker_factors(uint32_t mixer_width, uint32_t &a, uint32_t &b) {
  // For M = 1536, log2m is 10, so a = 32 and b = 48; for M = 2048 it is 11, so a = 32 and b = 64.
  // A width of 0 gives a = 1 and b = 0 and avoids a shift by a negative count.
  const int log2m = mixer_width ? std::bit_width(mixer_width) - 1 : 0;
  a = uint32_t{1} << (log2m / 2);
  b = mixer_width / a;
}

SpeechLayout speech_layout(const SpeechWeights &model, const SpeechConfig &config) {
  SpeechLayout layout;
  layout.taps = model.view.qkv_conv_taps;
  layout.per_layer = 24 + layout.taps;
  layout.layers = model.n_layers;
  layout.ngram_layers = model.ngram_layer_count;
  layout.encoder_layers = static_cast<uint64_t>(config.encoder_layer_count);
  layout.conv_stages = static_cast<uint64_t>(config.conv_stages);
  return layout;
}

bool check_mixer_block(const SpeechWeights &model, uint64_t first) {
  return check_mixer_block(model.view, first);
}

bool check_stream_mix_block(const SpeechWeights &model, uint64_t first, uint64_t layers,
                            uint64_t streams) {
  return check_stream_mix_block(model.view, first, layers, streams);
}

bool check_mixer_block(const CheckpointView &m, uint64_t first) {
  uint32_t a, b;
  kronecker_factors(m.mixer_width, a, b);
  const uint64_t width = m.mixer_width;
  for (uint64_t k = 0; k < 5; ++k)
    if (!fp16(m, first + k, {width})) return false;
  // The factors alternate a, b: k = 0 checks first + 5 and first + 6, k = 2 checks first + 9 and
  // first + 10, leaving 11 and 12 for the router.
  for (uint64_t k = 0; k < 3; ++k) {
    if (!fp16(m, first + 5 + 2 * k, {a, a}) || !fp16(m, first + 6 + 2 * k, {b, b})) return false;
  }
  return fp16(m, first + 11, {m.d_model, 8}) && fp16(m, first + 12, {8, width});
}

bool check_stream_mix_block(const CheckpointView &m, uint64_t first, uint64_t layers,
                            uint64_t streams) {
  const uint64_t width = streams * m.d_model;  // streams <= 8: no wrap
  // One block serves the whole stack: each tensor has a leading dimension of layers, or that count
  // multiplied into its rows, instead of a separate set per layer.
  return fp16(m, first, {layers}) && fp16(m, first + 1, {layers}) && fp16(m, first + 2, {layers}) &&
         fp16(m, first + 3, {layers, streams}) && fp16(m, first + 4, {layers, streams}) &&
         fp16(m, first + 5, {layers, streams, streams}) &&
         quant(m, first + 6, layers * streams, width) &&
         quant(m, first + 7, layers * streams, width) &&
         quant(m, first + 8, layers * streams * streams, width);
}

bool read_speech_config(const SpeechWeights &m, uint64_t index, SpeechConfig &config) {
  // The shape check comes first because the loop below reads 13 values of 4 bytes straight from
  // the tensor's data.
  if (!has(m, index, kTensorF32, {13})) return false;
  const uint8_t *p = m.view.tensors[index].data;
  float v[13];
  for (int i = 0; i < 13; ++i) v[i] = read_f32(p + 4 * i);
  // Exact comparison is intended, and a NaN in any of these three values is refused too, since it
  // differs from everything.
  if (v[0] != kSpeechConfigMarker || v[1] != 1.0f ||
      v[kSpeechConfigSampleRateIndex] != kSpeechConfigSampleRate)
    return false;
  constexpr int64_t kMax = INT32_MAX;
  // Values gather in a local copy, so the caller's config is untouched when a later field fails.
  SpeechConfig c;
  // The language token base must be a valid token id above 0. A vocabulary of 0 or 1 entries
  // leaves no acceptable value, so it is refused here.
  if (!config_int(v[2], 1, std::min<int64_t>(int64_t{m.vocab_size} - 1, kMax),
                  c.language_token_base) ||
      !config_int(v[3], 1, kMax, c.encoder_layer_count) ||
      !config_int(v[4], 1, 8, c.encoder_stream_count) ||
      !config_int(v[5], 1, kMax, c.depthwise_kernel) ||
      !config_int(v[6], 1, kMax, c.conv_channels) || !config_int(v[7], 1, 4, c.conv_stages) ||
      !config_int(v[8], 1, kMax, c.mel_bands) || !config_int(v[10], 1, 1024, c.fft_size) ||
      !config_int(v[11], 2, kMax, c.window_length) || !config_int(v[12], 1, kMax, c.hop_length))
    return false;
  // The bit reversal in build_frontend_tables needs a power of two. As the window is at least 2
  // long, fft_size ends up between 2 and 1024.
  if (!std::has_single_bit(static_cast<uint32_t>(c.fft_size)) || c.fft_size < c.window_length)
    return false;
  config = c;
  return true;
}

bool check_decoder_tensors(const CheckpointView &m, const SpeechLayout &layout, uint64_t tap_rows) {
  const uint64_t d = m.d_model, h = m.n_heads, kv = m.n_kv_heads;
  const uint64_t hd = m.head_dim, vd = m.v_head_dim, width = m.mixer_width;
  if (!quant(m, 0, m.vocab_size, d)) return false;

  // Tensor 0 is the embedding, so a layer's own tensors start at bl + 1. With 3 taps per_layer is
  // 27: layer 0 owns 1 to 27 and layer 1 begins at 28.
  for (uint64_t l = 0; l < layout.layers; ++l) {
    const uint64_t bl = layout.layer_base(l), x = layout.layer_x(l);
    if (!fp16(m, bl + 1, {d}) || !quant(m, bl + 2, h * hd, d) || !quant(m, bl + 3, kv * hd, d) ||
        !quant(m, bl + 4, kv * vd, d))
      return false;
    if (layout.taps != 0 &&
        (!fp16(m, bl + 5, {tap_rows, h * hd}) || !fp16(m, bl + 6, {tap_rows, kv * hd}) ||
         !fp16(m, bl + 7, {tap_rows, kv * vd})))
      return false;
    // Offsets from x hold with or without taps, because x is already moved past them. The mixer
    // block at x + 12 ends at x + 24, the layer's last tensor.
    if (!fp16(m, x + 5, {hd}) || !fp16(m, x + 6, {hd}) || !quant(m, x + 7, h * vd, d) ||
        !quant(m, x + 8, d, h * vd) || !fp16(m, x + 9, {d}) || !fp16(m, x + 10, {1}) ||
        !fp16(m, x + 11, {d}) || !check_mixer_block(m, x + 12))
      return false;
  }
  if (!check_stream_mix_block(m, layout.decoder_mix(), layout.layers, m.stream_count) ||
      !has(m, layout.perm1(), kTensorF32, {width}) || !has(m, layout.perm2(), kTensorF32, {width}))
    return false;
  for (uint64_t k = 0; k < layout.ngram_layers; ++k) {
    const uint64_t g = layout.ngram(k);
    // Widening to 64 bits before multiplying keeps heads x rows from wrapping to a small value
    // that a stored dim could match.
    if (!quant(m, g, uint64_t{m.ngram_heads} * m.ngram_rows, m.ngram_row_width) ||
        !quant(m, g + 1, d, d) || !quant(m, g + 2, d, d) || !fp16(m, g + 3, {m.ngram_conv_taps, d}))
      return false;
  }
  return fp16(m, layout.final_norm(), {d});
}

bool validate_speech_layout(const SpeechWeights &m) {
  const CheckpointView &v = m.view;
  if (v.qkv_conv_taps != 0 && v.qkv_conv_taps != 3) return false;
  if (v.tokenizer_size != 0 && v.tokenizer_size != v.vocab_size) return false;
  const uint64_t d = m.d_model, h = m.n_heads, kv = m.n_kv_heads;
  const uint64_t hd = m.head_dim, vd = m.v_head_dim;
  // An empty configuration is enough here: the decoder positions, and config() itself, use only
  // header counts. The encoder and convolution positions mean nothing until the layout is rebuilt
  // below.
  SpeechLayout layout = speech_layout(m, SpeechConfig{});
  if (!check_decoder_tensors(v, layout, layout.taps)) return false;
  SpeechConfig config;
  if (!read_speech_config(m, layout.config(), config)) return false;
  // Rebuilt now that the encoder layer and convolution stage counts are known; every position from
  // the encoder on depends on them.
  layout = speech_layout(m, config);
  for (uint64_t l = 0; l < layout.layers; ++l) {
    const uint64_t c = layout.cross(l);
    if (!fp16(m, c, {d}) || !quant(m, c + 1, h * hd, d) || !quant(m, c + 2, h * hd, d) ||
        !quant(m, c + 3, h * vd, d) || !quant(m, c + 4, h * vd, d) || !quant(m, c + 5, d, h * vd) ||
        !fp16(m, c + 6, {hd}) || !fp16(m, c + 7, {hd}) || !fp16(m, c + 8, {d}) ||
        !fp16(m, c + 9, {1}))
      return false;
  }
  if (!fp16(m, layout.position_gate(), {1})) return false;
  // Every encoder layer takes 43 entries of 44 bytes: a count beyond the directory
  // fails here before the loop below would walk it.
  if (layout.encoder_mix() > v.tensors.size()) return false;
  const uint64_t kc = static_cast<uint64_t>(config.depthwise_kernel);
  for (uint64_t e = 0; e < layout.encoder_layers; ++e) {
    // The 43 entries are six norms, eleven attention and convolution tensors, and two mixer blocks
    // of 13 at n + 17 and n + 30.
    const uint64_t n = layout.encoder(e);
    for (uint64_t k = 0; k < 6; ++k)
      if (!fp16(m, n + k, {d})) return false;
    if (!quant(m, n + 6, h * hd, d) || !quant(m, n + 7, kv * hd, d) ||
        !quant(m, n + 8, kv * vd, d) || !quant(m, n + 9, h * vd, d) ||
        !quant(m, n + 10, d, h * vd) || !fp16(m, n + 11, {hd}) || !fp16(m, n + 12, {hd}) ||
        !fp16(m, n + 13, {1}) || !quant(m, n + 14, 2 * d, d) || !quant(m, n + 15, d, d) ||
        !fp16(m, n + 16, {kc, d}) || !check_mixer_block(m, n + 17) || !check_mixer_block(m, n + 30))
      return false;
  }
  const uint64_t r = layout.encoder_mix();
  const uint64_t channels = static_cast<uint64_t>(config.conv_channels);
  if (!check_stream_mix_block(m, r, layout.encoder_layers,
                              static_cast<uint64_t>(config.encoder_stream_count)) ||
      !fp16(m, r + 9, {d}) || !fp16(m, r + 10, {9, channels}))
    return false;
  // Each convolution stage halves the mel bands, rounding up, and the first stage is counted here.
  // With 80 bands and 3 stages: 40, then 20, then 10, so the projection must have channels x 10
  // columns.
  uint64_t bands = halve_up(static_cast<uint64_t>(config.mel_bands));
  // With a single stage the loop does not run, and the projection directly follows the stage 1
  // kernel at r + 11.
  for (uint64_t s = 2; s <= layout.conv_stages; ++s) {
    if (!fp16(m, layout.conv_depthwise(s), {9, channels}) ||
        !quant(m, layout.conv_pointwise(s), channels, channels))
      return false;
    bands = halve_up(bands);
  }
  const uint64_t fft_bins = static_cast<uint64_t>(config.fft_size) / 2 + 1;
  if (!quant(m, layout.conv_projection(), d, channels * bands) ||
      !has(m, layout.filterbank(), kTensorF32, {fft_bins, static_cast<uint64_t>(config.mel_bands)}))
    return false;
  uint64_t blobs = 0;
  for (const TensorView &t : v.tensors) blobs += t.kind == kTensorBlob;
  // Every position up to the filterbank has been matched to another kind, so blobs can only follow
  // it. Requiring the exact total refuses stray tensors: a filterbank at index 500 with 2 blobs
  // needs 503 entries.
  return layout.filterbank() + 1 + blobs == v.tensors.size();
}

}  // namespace velmor
