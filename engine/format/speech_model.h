// The weights of a loaded speech model: the checkpoint view of the engine's copy of
// the file, the records bound from it, its tokenizer and language list.
//
// Large weights are used in place: the layer records hold pointers to the view's
// TensorViews, which point into the engine's copy of the file. Only small tensors are
// converted at load (mixer arrays, taps, kernels, filterbank, permutations) and the
// stream-mix projections are requantised into int8 rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/format/checkpoint.h"
#include "engine/format/frontend_tables.h"
#include "engine/format/mixer_weights.h"
#include "engine/format/owned_bytes.h"
#include "engine/format/stream_mix_weights.h"
#include "engine/format/tokenizer.h"
#include "engine/format/weight_codes.h"

namespace velmor {

struct DecoderLayerWeights {
  const TensorView *wq = nullptr;
  const TensorView *wk = nullptr;
  const TensorView *wv = nullptr;
  const TensorView *wgate = nullptr;
  const TensorView *wo = nullptr;
  const TensorView *attn_norm = nullptr;
  const TensorView *q_norm = nullptr;
  const TensorView *k_norm = nullptr;
  const TensorView *post_attn_norm = nullptr;
  const TensorView *pre_mixer_norm = nullptr;
  // 3 taps, each [q (h x hd) | k (kv x hd) | v (kv x vd)]; null without short
  // convolutions.
  const float *qkv_taps = nullptr;
  float attn_gate = 0.0f;
  const TensorView *cross_norm = nullptr;
  const TensorView *cross_wq = nullptr;
  const TensorView *cross_wk = nullptr;  // all heads: [h x hd, d]
  const TensorView *cross_wv = nullptr;
  const TensorView *cross_wgate = nullptr;
  const TensorView *cross_wo = nullptr;
  const TensorView *cross_q_norm = nullptr;
  const TensorView *cross_k_norm = nullptr;
  const TensorView *cross_post_norm = nullptr;
  float cross_gate = 0.0f;
  MixerWeights mixer;
  StreamMixWeights stream_mix;
};

struct EncoderLayerWeights {
  // First half-step, attention input, attention output, convolution input, depthwise
  // output, second half-step.
  const TensorView *norms[6] = {};
  const TensorView *wq = nullptr;
  const TensorView *wk = nullptr;
  const TensorView *wv = nullptr;
  const TensorView *wgate = nullptr;
  const TensorView *wo = nullptr;
  const TensorView *q_norm = nullptr;
  const TensorView *k_norm = nullptr;
  const TensorView *pointwise1 = nullptr;  // [2d, d]
  const TensorView *pointwise2 = nullptr;  // [d, d]
  float attn_gate = 0.0f;
  std::vector<float> depthwise_taps;  // [Kc, d]
  MixerWeights mixer1;
  MixerWeights mixer2;
  StreamMixWeights stream_mix;
};

struct NgramMemoryWeights {
  const TensorView *table = nullptr;       // [heads x rows, row width]
  const TensorView *key_proj = nullptr;    // [d, d]
  const TensorView *value_proj = nullptr;  // [d, d]
  const uint8_t *taps_fp16 = nullptr;      // [taps, d] in the file copy
  std::vector<float> taps;                 // the same, widened
};

// The decoder members the speech model and the text model have alike, under the same
// names: code tables, activation records, rotary tables, stream mixing, mixer
// permutations and arena, taps, KV codes and plan, the embedding and final norm.
struct DecoderTables : HeaderValues, WeightCodes, RotaryTables {
  // Decoder stream-mix projections as int8 rows, one scale per row.
  std::vector<int8_t> decoder_mix_codes;
  std::vector<float> decoder_mix_scales;
  // Shared permutations of every mixer block, and the Kronecker factors of M.
  std::vector<int32_t> mixer_perm1;
  std::vector<int32_t> mixer_perm2;
  int32_t kron_a = 0;
  int32_t kron_b = 0;
  std::vector<float> mixer_arena;  // every mixer block's converted arrays, block after block
  // Short-convolution taps of all decoder layers: layer l at l x taps x W floats.
  std::vector<float> qkv_tap_store;
  int32_t qkv_conv_taps = 0;

  // KV codes: 0 = int8 rows, else 2..4 bits per component.
  int32_t kv_bits = 0;
  float kv_thresholds[15] = {};
  float kv_level_scale = 1.0f;

  // KV plan: ring lengths of global and windowed layers, in positions.
  int32_t kv_global_capacity = 0;
  int32_t kv_window = 0;
  int32_t kv_max_positions = 0;
  int32_t kv_local_capacity = 0;

  const TensorView *embedding = nullptr;  // [V, d], also the output projection
  const TensorView *final_norm = nullptr;
  std::vector<int32_t> active_layers;
  std::vector<NgramMemoryWeights> ngram_memories;
};

// What a speech checkpoint is once bound: the engine's copy of the file, its view,
// the layer records pointing into it, the tables converted at load, the tokenizer and
// the language list. Nothing here changes after binding. The header values are a
// second copy of the view's, taken right after parsing.
struct SpeechWeights : DecoderTables {
  CheckpointView view;

  // Speech configuration (the SpeechConfig tensor).
  uint32_t language_token_base = 0;
  int32_t encoder_layer_count = 0;
  int32_t encoder_stream_count = 0;
  int32_t depthwise_kernel = 0;
  int32_t conv_channels = 0;
  int32_t conv_stages = 0;
  int32_t mel_bands = 0;
  int32_t fft_size = 0;
  int32_t window_length = 0;
  int32_t hop_length = 0;

  std::vector<EncoderLayerWeights> encoder_layers;
  std::vector<int8_t> encoder_mix_codes;
  std::vector<float> encoder_mix_scales;
  const TensorView *encoder_final_norm = nullptr;
  float position_gate = 0.0f;

  // Convolution front. Stage s (2..conv_stages) is entry s - 2 of the per-stage vectors.
  std::vector<float> conv_stage1_kernel;                   // [9, A]
  std::vector<std::vector<float>> conv_depthwise_kernels;  // [9, A] each
  std::vector<float> mel_filterbank;                       // [N/2 + 1, B], bin-major
  std::vector<float> hann_window;
  std::vector<float> fft_twiddle_cos;
  std::vector<float> fft_twiddle_sin;
  std::vector<const TensorView *> conv_pointwise;  // [A, A] each
  const TensorView *conv_projection = nullptr;     // [d, A x Bf]
  std::vector<int32_t> fft_bit_reverse;
  std::vector<MelBandRange> mel_band_ranges;

  std::vector<DecoderLayerWeights> decoder_layers;

  Tokenizer tokenizer;
  std::vector<std::string> language_codes;
  OwnedBytes checkpoint_bytes;
};

// Helpers of binding, exposed for their tests.

// Chooses `count` decoder layers spread over the stack (count <= 0: all of them) into
// `active_layers`, sorted; false for a count other than L or 2..L.
bool select_spread_layers(SpeechWeights &model, int32_t count);
// Plans the KV rings against the per-beam budget; false when the plan is absurd (its
// positions or per-beam bytes beyond what the engine will ever map).
bool plan_kv_cache(SpeechWeights &model);
// `count` indices truncated from the f32 tensor; false for a value that is not finite
// or outside [0, count) after truncation.
bool read_index_table(uint32_t count, const TensorView &tensor, std::vector<int32_t> &out);
// The first element of an fp16 tensor.
float read_f16_scalar(const TensorView &tensor);
// A kind-2 tensor copied, any other read as fp16 and widened.
std::vector<float> tensor_to_floats(const TensorView &tensor);
// Rotary frequencies and their one-step cos/sin.
void build_rotary_tables(SpeechWeights &model);

}  // namespace velmor
