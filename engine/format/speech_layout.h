// The fixed tensor order of a speech checkpoint and its configuration tensor.
//
// Every tensor stands at a position that follows from the header and from the
// SpeechConfig values; validate_speech_layout checks the whole directory before
// anything is bound, so binding can take each tensor by its position.
#pragma once

#include <cstdint>

namespace velmor {

struct CheckpointView;
struct SpeechWeights;

// A SpeechConfig tensor is 13 f32 values. Its first value, a fixed marker, and its
// sample rate (the tenth value) are what tell a speech checkpoint from a text one.
inline constexpr uint64_t kSpeechConfigValues = 13;
inline constexpr float kSpeechConfigMarker = 3246.0f;
inline constexpr float kSpeechConfigSampleRate = 16000.0f;
inline constexpr uint64_t kSpeechConfigSampleRateIndex = 9;

// The integer fields of the SpeechConfig tensor: everything but its magic number, its
// sample rate and its padding.
struct SpeechConfig {
  int32_t language_token_base = 0;
  int32_t encoder_layer_count = 0;
  int32_t encoder_stream_count = 0;
  int32_t depthwise_kernel = 0;
  int32_t conv_channels = 0;
  int32_t conv_stages = 0;
  int32_t mel_bands = 0;
  int32_t fft_size = 0;
  int32_t window_length = 0;
  int32_t hop_length = 0;
};

// Directory positions of the named tensors, for a header (taps T, L decoder layers, K
// n-gram layers) and a configuration (E encoder layers, St convolution stages). All in
// 64 bits: counts that come from the file cannot wrap them.
struct SpeechLayout {
  uint64_t taps = 0;            // tap tensors per decoder layer: 0 or 3
  uint64_t per_layer = 0;       // P = 24 + taps
  uint64_t layers = 0;          // L
  uint64_t ngram_layers = 0;    // K
  uint64_t encoder_layers = 0;  // E
  uint64_t conv_stages = 0;     // St

  // First tensor of decoder layer l, and where its tensors after the taps start.
  uint64_t layer_base(uint64_t l) const { return per_layer * l; }
  uint64_t layer_x(uint64_t l) const { return per_layer * l + taps; }
  // First tensor after the decoder layers: the decoder stream mixing.
  uint64_t q() const { return per_layer * layers; }
  uint64_t decoder_mix() const { return q() + 1; }
  uint64_t perm1() const { return q() + 10; }
  uint64_t perm2() const { return q() + 11; }
  uint64_t ngram(uint64_t k) const { return q() + 12 + 4 * k; }  // n-gram layer k
  // Shifted past the n-gram layers: the tensors from the final norm on count from here.
  uint64_t f() const { return q() + 4 * ngram_layers; }
  uint64_t final_norm() const { return f() + 12; }
  uint64_t config() const { return f() + 13; }
  uint64_t cross(uint64_t l) const {
    return f() + 14 + 10 * l;
  }  // decoder layer l's cross-attention
  uint64_t position_gate() const { return f() + 14 + 10 * layers; }
  uint64_t encoder(uint64_t e) const { return f() + 15 + 10 * layers + 43 * e; }  // encoder layer e
  uint64_t encoder_mix() const { return encoder(encoder_layers); }  // after the encoder layers
  uint64_t encoder_final_norm() const { return encoder_mix() + 9; }
  uint64_t conv_stage1() const { return encoder_mix() + 10; }
  uint64_t conv_depthwise(uint64_t s) const { return encoder_mix() + 11 + 2 * (s - 2); }
  uint64_t conv_pointwise(uint64_t s) const { return encoder_mix() + 12 + 2 * (s - 2); }
  uint64_t conv_projection() const { return encoder_mix() + 11 + 2 * (conv_stages - 1); }
  uint64_t filterbank() const { return conv_projection() + 1; }
};

// The layout of the model's header values and a configuration.
SpeechLayout speech_layout(const SpeechWeights &model, const SpeechConfig &config);

// Checks the whole directory of the model's parsed view against its header values.
bool validate_speech_layout(const SpeechWeights &model);
// The 13 tensors of one mixer block from `first`.
bool check_mixer_block(const SpeechWeights &model, uint64_t first);
bool check_mixer_block(const CheckpointView &view, uint64_t first);
// The 9 tensors of one stream-mix block from `first`.
bool check_stream_mix_block(const SpeechWeights &model, uint64_t first, uint64_t layers,
                            uint64_t streams);
bool check_stream_mix_block(const CheckpointView &view, uint64_t first, uint64_t layers,
                            uint64_t streams);
// The tensors up to and including the final decoder norm, the part every checkpoint
// kind begins with: the
// embedding, the decoder layers (with three tap tensors of `tap_rows` rows each when
// `layout.taps` is not 0), the decoder stream mixing, the two permutations, the n-gram
// layers and the final decoder norm, against the view's header values.
bool check_decoder_tensors(const CheckpointView &view, const SpeechLayout &layout,
                           uint64_t tap_rows);
// Checks the SpeechConfig tensor at `index` and stores its integers in `config`.
bool read_speech_config(const SpeechWeights &model, uint64_t index, SpeechConfig &config);

// Kronecker factors of the mixer width: a = 2^floor(log2(M) / 2), b = M / a.
void kronecker_factors(uint32_t mixer_width, uint32_t &a, uint32_t &b);

}  // namespace velmor
