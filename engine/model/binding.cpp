/*
 * Turns a checkpoint image into a bound model made of tensor views and tables converted at load.
 * Both binders first check the header and layout, because later steps index tensors by position
 * without checking, and then share bind_decoder_part; the speech binder goes on to
 * cross-attention, the encoder, the convolution front and the filterbank. A BindingContext carries
 * the code levels and a running total of converted bytes through these steps. Bound pointers lead
 * into the tensor list and the model's own vectors, so neither may be reallocated afterwards.
 */
#include "engine/model/binding.h"

#include <cmath>
#include <cstring>

#include "engine/compute/dequantize.h"
#include "engine/decoder/ngram_memory.h"
#include "engine/format/decoder_binding.h"
#include "engine/format/frontend_tables.h"
#include "engine/format/mixer_weights.h"
#include "engine/format/speech_layout.h"

namespace velmor {
namespace {

using binding::add_sat;
using binding::kDerivedSlack;
using binding::max_abs;
using binding::mul_sat;
using binding::to_i8;

// The index is not checked here, so the layout must have been accepted first. The pointer holds
// only while the tensor vector is not reallocated.
const TensorView *view_at(SpeechWeights &m, uint64_t index) { return &m.view.tensors[index]; }

}  // namespace

// The total is raised even when the answer is false, so after one refusal later reservations fail
// as well. Saturating arithmetic keeps a huge count from wrapping back under the limit.
bool reserve_derived(BindingContext &context, uint64_t count, uint64_t element_bytes) {
  const uint64_t bytes = mul_sat(count, element_bytes);
  context.derived_bytes = add_sat(context.derived_bytes, bytes);
  return context.derived_bytes <= context.derived_limit;
}

void requantize_rows_int8(BindingContext &context, const TensorView &tensor,
                          std::vector<int8_t> &codes, std::vector<float> &scales,
                          uint64_t first_row) {
  requantize_rows_int8(context.levels, tensor, codes, scales, first_row);
}

// Each row is decoded to floats and given its own scale, so a row of small values keeps its
// resolution beside a row of large ones. The stores must already have room for first_row + rows
// rows.
void requantize_rows_int8(const CodeLevels &levels, const TensorView &tensor,
                          std::vector<int8_t> &codes, std::vector<float> &scales,
                          uint64_t first_row) {
  const uint64_t rows = tensor.dims[0], cols = tensor.dims[1];
  std::vector<float> row(cols);
  for (uint64_t r = 0; r < rows; ++r) {
    dequantize_row(levels, tensor, static_cast<uint32_t>(r), row.data());
    const float top = max_abs(row.data(), cols);
    // A row whose largest magnitude is 2.54 gets scale 0.02, so 2.54 becomes code 127 and 1.0
    // becomes 50. An all-zero row takes scale 1, which avoids dividing by zero.
    const float s = top > 0.0f ? top * (1.0f / 127.0f) : 1.0f;
    const float inverse = 1.0f / s;
    int8_t *out = codes.data() + (first_row + r) * cols;
    for (uint64_t i = 0; i < cols; ++i) out[i] = to_i8(row[i] * inverse);
    scales[first_row + r] = s;
  }
}

std::vector<StreamMixWeights> prepare_layer_weights(BindingContext &context, uint64_t first,
                                                    uint32_t layers, uint32_t streams,
                                                    std::vector<int8_t> &codes,
                                                    std::vector<float> &scales) {
  const CheckpointView &m = context.view;
  const uint64_t ls = layers, ss = streams, width = ss * m.d_model;
  // Each layer needs ss rows for pre, ss for post and ss * ss for res. Two layers of four streams
  // make 2 * 4 * 6 = 48 rows.
  const uint64_t rows = ls * ss * (ss + 2);  // ls <= 2^31, ss <= 8
  // A row costs width code bytes plus a four-byte scale, counted before anything is allocated.
  // Zero layers also give an empty result, which the callers treat as failure.
  if (!reserve_derived(context, rows, add_sat(width, 4))) return {};
  codes.assign(rows * width, 0);
  scales.assign(rows, 1.0f);
  // The three projections are stored one after another, each for all layers. With two layers of
  // four streams they start at rows 0, 8 and 16; the offsets computed per layer below must follow
  // the same order.
  requantize_rows_int8(context, m.tensors[first + 6], codes, scales, 0);
  requantize_rows_int8(context, m.tensors[first + 7], codes, scales, ls * ss);
  requantize_rows_int8(context, m.tensors[first + 8], codes, scales, 2 * ls * ss);

  std::vector<StreamMixWeights> out(ls);
  const TensorView *t = &m.tensors[first];
  for (uint64_t l = 0; l < ls; ++l) {
    StreamMixWeights &w = out[l];
    // The alphas and biases stay as fp16 in the checkpoint's data, hence two bytes per value in
    // these offsets.
    w.alpha_pre = t[0].data + 2 * l;
    w.alpha_post = t[1].data + 2 * l;
    w.alpha_res = t[2].data + 2 * l;
    w.bias_pre = t[3].data + 2 * l * ss;
    w.bias_post = t[4].data + 2 * l * ss;
    w.bias_res = t[5].data + 2 * l * ss * ss;
    // Row numbers of layer l within the shared stores. For layer 1 of two with four streams, pre =
    // 4, post = 8 + 4 = 12 and res = 16 + 16 = 32.
    const uint64_t pre = l * ss, post = ls * ss + l * ss, res = 2 * ls * ss + l * ss * ss;
    // These pointers lead into the caller's vectors, which must not be resized while the returned
    // views are in use.
    w.proj_pre = codes.data() + pre * width;
    w.proj_post = codes.data() + post * width;
    w.proj_res = codes.data() + res * width;
    w.proj_pre_scales = scales.data() + pre;
    w.proj_post_scales = scales.data() + post;
    w.proj_res_scales = scales.data() + res;
  }
  return out;
}

// Each memory takes four consecutive tensors from its base position. On false the list may be
// partly filled.
bool bind_ngram_memories(BindingContext &context, const SpeechLayout &layout,
                         std::vector<NgramMemoryWeights> &memories) {
  const std::vector<TensorView> &t = context.view.tensors;
  memories.assign(layout.ngram_layers, NgramMemoryWeights{});
  for (uint64_t k = 0; k < layout.ngram_layers; ++k) {
    NgramMemoryWeights &g = memories[k];
    const uint64_t base = layout.ngram(k);
    g.table = &t[base];
    g.key_proj = &t[base + 1];
    g.value_proj = &t[base + 2];
    g.taps_fp16 = t[base + 3].data;
    // Widening fp16 to float doubles the bytes: 6 bytes hold 3 taps, which need 12 bytes as
    // floats.
    if (!reserve_derived(context, t[base + 3].byte_size, 2)) return false;
    g.taps = tensor_to_floats(t[base + 3]);
  }
  return true;
}

namespace {

// The decoder part both checkpoint kinds begin with, at the positions of `layout`: the
// decoder stream mixing, the mixer permutations and Kronecker factors, the mixer arena
// (room for `mixer_blocks` converted blocks, those of the decoder layers first), the
// tap store, each decoder layer's self-attention, mixer block, taps and stream mixing,
// and the n-gram memories. False for a bad permutation or when the converted tables
// pass the context's limit.
template <class Weights>
bool bind_decoder_part(Weights &m, BindingContext &context, const SpeechLayout &layout,
                       uint64_t mixer_blocks) {
  const std::vector<TensorView> &tensors = m.view.tensors;
  const uint32_t layers = m.n_layers;
  std::vector<StreamMixWeights> decoder_mix =
      prepare_layer_weights(context, layout.decoder_mix(), layers, m.stream_count,
                            m.decoder_mix_codes, m.decoder_mix_scales);
  // An empty list means the reservation was refused, or that there are no layers to bind.
  if (decoder_mix.empty()) return false;

  uint32_t a, b;
  kronecker_factors(m.mixer_width, a, b);
  m.kron_a = static_cast<int32_t>(a);
  m.kron_b = static_cast<int32_t>(b);
  if (!read_index_table(m.mixer_width, tensors[layout.perm1()], m.mixer_perm1) ||
      !read_index_table(m.mixer_width, tensors[layout.perm2()], m.mixer_perm2))
    return false;

  const uint64_t block_floats = mixer_block_floats(m.d_model, m.mixer_width, a, b);
  const uint64_t arena = mul_sat(mixer_blocks, block_floats);
  const uint64_t h = m.n_heads, kv = m.n_kv_heads, hd = m.head_dim, vd = m.v_head_dim;
  const uint64_t parts[3] = {h * hd, kv * hd, kv * vd};
  // One tap position covers the query, key and value widths side by side. With 8 heads, 2
  // key-value heads and both head sizes 64, that is 512 + 128 + 128 = 768 floats.
  const uint64_t tap_width = parts[0] + parts[1] + parts[2];
  const uint64_t taps = static_cast<uint64_t>(m.qkv_conv_taps);
  const uint64_t tap_floats = mul_sat(mul_sat(layers, taps), tap_width);
  // Both tables are reserved before either is allocated, so a refused size never reaches the
  // allocator. A block size of zero is refused too.
  if (block_floats == 0 || !reserve_derived(context, arena, 4) ||
      !reserve_derived(context, tap_floats, 4))
    return false;
  // The arena and the tap store get their final size once, because the layers keep pointers into
  // them.
  m.mixer_arena.assign(arena, 0.0f);
  m.qkv_tap_store.assign(tap_floats, 0.0f);
  m.decoder_layers.assign(layers, {});

  for (uint32_t l = 0; l < layers; ++l) {
    auto &w = m.decoder_layers[l];
    const uint64_t bl = layout.layer_base(l), x = layout.layer_x(l);
    bind_self_attention(w, tensors.data(), bl, x);
    // Layer l converts into block l, so the decoder fills the front of the arena and any further
    // blocks stay zero for the caller.
    w.mixer = convert_mixer_block(&tensors[x + 12], m.mixer_arena.data() + l * block_floats);
    // Without taps, the layer's qkv_taps pointer keeps its default.
    if (taps != 0) {
      float *store = m.qkv_tap_store.data() + uint64_t{l} * taps * tap_width;
      store_qkv_taps(&tensors[bl + 5], taps, parts, store);
      w.qkv_taps = store;
    }
    w.stream_mix = decoder_mix[l];
  }
  return bind_ngram_memories(context, layout, m.ngram_memories);
}

}  // namespace

bool bind_speech_model(SpeechWeights &model, const uint8_t *image, uint64_t size) {
  SpeechWeights &m = model;
  const auto check_layout = [](const SpeechWeights &e) {
    return validate_speech_layout(e) && e.n_layers != 0;
  };
  if (!bind_decoder_header(m, image, size, check_layout)) return false;
  // The embedding is tensor 0, so at least one tensor must exist before it is bound.
  if (m.view.tensors.empty()) return false;
  // The memory's heads write side by side into one model-width row: a wider layout
  // could never run, so it is refused here rather than failing every call.
  if (!check_ngram_memory_layout(m)) return false;
  SpeechConfig config;
  // The layout is built twice. The first one, from a default config, serves only to find the final
  // norm and the config tensor, so those two positions must not depend on config values; the
  // second uses the values read and places everything after it.
  SpeechLayout layout = speech_layout(m, config);
  m.embedding = view_at(m, 0);
  m.final_norm = view_at(m, layout.final_norm());
  if (!read_speech_config(m, layout.config(), config)) return false;
  layout = speech_layout(m, config);
  m.language_token_base = static_cast<uint32_t>(config.language_token_base);
  m.encoder_layer_count = config.encoder_layer_count;
  m.encoder_stream_count = config.encoder_stream_count;
  m.depthwise_kernel = config.depthwise_kernel;
  m.conv_channels = config.conv_channels;
  m.conv_stages = config.conv_stages;
  m.mel_bands = config.mel_bands;
  m.fft_size = config.fft_size;
  m.window_length = config.window_length;
  m.hop_length = config.hop_length;

  // Converted tables may take eight times the image size plus a fixed slack: an image of 1,000,000
  // bytes allows 8,000,000 plus the slack. The total starts at 0 and is shared by the decoder and
  // encoder steps.
  BindingContext context{m.view, code_levels(m), add_sat(mul_sat(size, 8), kDerivedSlack), 0};
  const uint32_t layers = m.n_layers;
  const uint64_t encoders = static_cast<uint64_t>(m.encoder_layer_count);
  // Each encoder layer has two mixer blocks, after the decoder's.
  if (!bind_decoder_part(m, context, layout, layers + 2 * encoders)) return false;

  for (uint32_t l = 0; l < layers; ++l) {
    DecoderLayerWeights &w = m.decoder_layers[l];
    // The cross-attention of a layer is ten consecutive tensors. The first nine are bound as
    // views, while the gate is read into a plain number.
    const uint64_t c = layout.cross(l);
    w.cross_norm = view_at(m, c);
    w.cross_wq = view_at(m, c + 1);
    w.cross_wk = view_at(m, c + 2);
    w.cross_wv = view_at(m, c + 3);
    w.cross_wgate = view_at(m, c + 4);
    w.cross_wo = view_at(m, c + 5);
    w.cross_q_norm = view_at(m, c + 6);
    w.cross_k_norm = view_at(m, c + 7);
    w.cross_post_norm = view_at(m, c + 8);
    w.cross_gate = read_f16_scalar(*view_at(m, c + 9));
  }
  m.position_gate = read_f16_scalar(*view_at(m, layout.position_gate()));

  m.encoder_layers.assign(encoders, EncoderLayerWeights{});
  for (uint64_t e = 0; e < encoders; ++e) {
    EncoderLayerWeights &w = m.encoder_layers[e];
    const uint64_t n = layout.encoder(e);
    // An encoder layer's tensors are consecutive from n: six norms, the attention weights and
    // gate, the convolution weights, then the two mixer blocks at n + 17 and n + 30.
    for (uint64_t k = 0; k < 6; ++k) w.norms[k] = view_at(m, n + k);
    w.wq = view_at(m, n + 6);
    w.wk = view_at(m, n + 7);
    w.wv = view_at(m, n + 8);
    w.wgate = view_at(m, n + 9);
    w.wo = view_at(m, n + 10);
    w.q_norm = view_at(m, n + 11);
    w.k_norm = view_at(m, n + 12);
    w.attn_gate = read_f16_scalar(*view_at(m, n + 13));
    w.pointwise1 = view_at(m, n + 14);
    w.pointwise2 = view_at(m, n + 15);
    if (!reserve_derived(context, view_at(m, n + 16)->byte_size, 2)) return false;
    w.depthwise_taps = tensor_to_floats(*view_at(m, n + 16));
    // The blocks follow the decoder's. With 4 decoder layers, encoder layer 1 uses blocks 4 + 2 =
    // 6 and 7, which matches the room asked of bind_decoder_part.
    w.mixer1 = prepare_mixer_weights(m, static_cast<uint32_t>(n + 17),
                                     static_cast<uint32_t>(layers + 2 * e));
    w.mixer2 = prepare_mixer_weights(m, static_cast<uint32_t>(n + 30),
                                     static_cast<uint32_t>(layers + 2 * e + 1));
  }
  std::vector<StreamMixWeights> encoder_mix = prepare_layer_weights(
      context, layout.encoder_mix(), static_cast<uint32_t>(encoders),
      static_cast<uint32_t>(m.encoder_stream_count), m.encoder_mix_codes, m.encoder_mix_scales);
  // An encoder without layers ends here as well, since its list is empty.
  if (encoder_mix.empty()) return false;
  for (uint64_t e = 0; e < encoders; ++e) m.encoder_layers[e].stream_mix = encoder_mix[e];

  m.encoder_final_norm = view_at(m, layout.encoder_final_norm());
  m.conv_stage1_kernel = tensor_to_floats(*view_at(m, layout.conv_stage1()));
  const uint64_t stages = static_cast<uint64_t>(m.conv_stages);
  // Stage 1 has a single kernel of its own; the later stages have a depthwise and a pointwise
  // part, stored at s - 2. Three stages give two entries, stage 2 at 0 and stage 3 at 1. The stage
  // count must be at least 1, as the subtraction is unsigned.
  m.conv_depthwise_kernels.assign(stages - 1, {});
  m.conv_pointwise.assign(stages - 1, nullptr);
  for (uint64_t s = 2; s <= stages; ++s) {
    m.conv_depthwise_kernels[s - 2] = tensor_to_floats(*view_at(m, layout.conv_depthwise(s)));
    m.conv_pointwise[s - 2] = view_at(m, layout.conv_pointwise(s));
  }
  m.conv_projection = view_at(m, layout.conv_projection());
  m.mel_filterbank = tensor_to_floats(*view_at(m, layout.filterbank()));
  // A non-finite weight would turn every feature of every recording into NaN.
  for (float w : m.mel_filterbank)
    if (!std::isfinite(w)) return false;

  // Both builders receive only the model, so whatever they read from it must be set before this
  // point.
  build_frontend_tables(m);
  build_rotary_tables(m);
  return true;
}

bool bind_text_model(TextWeights &model, const uint8_t *image, uint64_t size) {
  TextWeights &m = model;
  if (!bind_decoder_header(m, image, size, validate_text_layout)) return false;

  // A text layout needs no config tensor, so one pass gives all positions.
  const SpeechLayout layout = text_layout(m);
  const std::vector<TensorView> &tensors = m.view.tensors;
  m.embedding = &tensors[0];
  m.final_norm = &tensors[layout.final_norm()];

  BindingContext context{m.view, code_levels(m), add_sat(mul_sat(size, 8), kDerivedSlack), 0};
  // There is no encoder, so the arena holds exactly one mixer block per decoder layer.
  if (!bind_decoder_part(m, context, layout, m.n_layers)) return false;
  build_rotary_frequencies(m);
  return true;
}

}  // namespace velmor
