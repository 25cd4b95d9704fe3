#include "engine/format/speech_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/compute/dequantize.h"
#include "engine/decoder/cross_memory.h"
#include "engine/decoder/decoder_step.h"
#include "engine/format/byte_reader.h"
#include "engine/format/fp16.h"
#include "engine/format/speech_layout.h"

namespace velmor {
namespace {

constexpr uint64_t kKvBudget = 0xB80000;
// Limits of a sane KV plan. The budget aims at 12 MiB per beam; floors and windows
// may exceed it, but a plan beyond these is a crafted header, refused before any
// cache is mapped.
constexpr uint64_t kKvPositionLimit = uint64_t{1} << 20;
constexpr uint64_t kKvBeamBytesLimit = uint64_t{256} << 20;
// Slack of converted tables beyond a multiple of the file size.
constexpr uint64_t kDerivedSlack = uint64_t{16} << 20;

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Round half away from zero into int8; NaN becomes 0 and the rest saturates, so that
// non-finite values from the file never reach an undefined conversion.
int8_t to_i8(float v) {
  if (!(v == v)) return 0;
  const float r = std::round(v);
  return static_cast<int8_t>(std::clamp(r, -127.0f, 127.0f));
}

// Largest magnitude; NaN entries are skipped.
float max_abs(const float *x, uint64_t n) {
  float m = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > m) m = a;
  }
  return m;
}

template <class T>
void free_vector(std::vector<T> &v) {
  std::vector<T>().swap(v);
}

void copy_header(EngineModel &m) {
  const CheckpointView &v = m.view;
  m.n_tensors = v.n_tensors;
  m.kv_position_cap = v.kv_position_cap;
  m.vocab_size = v.vocab_size;
  m.tokenizer_size = v.tokenizer_size;
  m.d_model = v.d_model;
  m.n_heads = v.n_heads;
  m.n_kv_heads = v.n_kv_heads;
  m.n_layers = v.n_layers;
  m.head_dim = v.head_dim;
  m.v_head_dim = v.v_head_dim;
  m.max_context = v.max_context;
  m.mixer_width = v.mixer_width;
  m.stream_count = v.stream_count;
  m.local_window = v.local_window;
  m.global_layer_mask = v.global_layer_mask;
  m.ngram_rows = v.ngram_rows;
  m.ngram_row_width = v.ngram_row_width;
  m.ngram_heads = v.ngram_heads;
  m.ngram_conv_taps = v.ngram_conv_taps;
  m.ngram_conv_dilation = v.ngram_conv_dilation;
  m.ngram_seed_stride = v.ngram_seed_stride;
  m.ngram_order_groups = v.ngram_order_groups;
  std::memcpy(m.ngram_orders, v.ngram_orders, sizeof m.ngram_orders);
  m.ngram_layer_count = v.ngram_layer_count;
  std::memcpy(m.ngram_layers, v.ngram_layers, sizeof m.ngram_layers);
  m.rotary_theta = v.rotary_theta;
  m.quant_block = v.quant_block;
}

void build_code_tables(EngineModel &m) {
  const std::vector<float> &c = m.view.extra_words;
  const float q = std::sqrt(static_cast<float>(m.quant_block));
  const float t = 1.2240064f / q;
  const float b = 0.7978845f / q;
  m.weight_codebooks.assign(c.begin(), c.begin() + 28);
  m.weight_codebooks.insert(m.weight_codebooks.end(), {-t, 0.0f, t, -b, b});
  const uint64_t offsets[5] = {0, 4, 12, 28, 31};
  std::memcpy(m.codebook_offset, offsets, sizeof offsets);
  std::memset(m.codebook_i8, 0, sizeof m.codebook_i8);
  const uint64_t counts[3] = {4, 8, 16};
  for (int w = 0; w < 3; ++w) {
    const float *levels = m.weight_codebooks.data() + offsets[w];
    const float top = max_abs(levels, counts[w]);
    const float s = top > 0.0f ? top * (1.0f / 127.0f) : 1.0f;
    m.codebook_scale[w] = s;
    for (uint64_t k = 0; k < counts[w]; ++k) m.codebook_i8[w][k] = to_i8(levels[k] * (1.0f / s));
  }
  m.codebook_i8[3][0] = -127;
  m.codebook_i8[3][1] = 0;
  m.codebook_i8[3][2] = 127;
  m.codebook_scale[3] = t * (1.0f / 127.0f);
  m.codebook_i8[4][0] = -127;
  m.codebook_i8[4][1] = 127;
  m.codebook_scale[4] = b * (1.0f / 127.0f);

  std::memset(m.kv_thresholds, 0, sizeof m.kv_thresholds);
  if (m.kv_bits != 0) {
    const int table = m.kv_bits - 2;
    const float *v = m.weight_codebooks.data() + offsets[table];
    for (int k = 0; k + 1 < (1 << m.kv_bits); ++k)
      m.kv_thresholds[k] = (v[k] + v[k + 1]) * 0.70710677f;
    m.kv_level_scale = m.codebook_scale[table] * 1.4142135f;
  }
}

const TensorView *view_at(EngineModel &m, uint64_t index) { return &m.view.tensors[index]; }

void destroy_encoder_layers(EngineModel &m) {
  for (EncoderLayerWeights &layer : m.encoder_layers) free_vector(layer.depthwise_taps);
  free_vector(m.encoder_layers);
  free_vector(m.encoder_mix_codes);
  free_vector(m.encoder_mix_scales);
}

void destroy_encoder_buffers(EngineModel &m) {
  m.front_end = FrontEndBuffers{};
  m.conv_front = ConvFrontBuffers{};
  for (std::vector<float> *v :
       {&m.encoder_stream_rows, &m.layer_input, &m.stream_scale, &m.encoder_norm_rows,
        &m.query_rows, &m.key_rows, &m.value_rows, &m.gate_rows, &m.attention_rows,
        &m.projected_rows, &m.pointwise_rows, &m.conv_rows, &m.encoder_output})
    free_vector(*v);
  free_vector(m.stream_codes);
  m.encoder_kv = KvBuffer{};
}

}  // namespace

void init_speech_model(EngineModel &model) {
  model.kv_level_scale = 1.0f;
  for (float &s : model.codebook_scale) s = 1.0f;
  model.angle_last_position = -2;
  start_compute_pool(model.pool, default_pool_thread_count());
  model.kv_global_capacity = model.kv_window = model.kv_max_positions = model.kv_local_capacity = 0;
  model.decoder_layers.clear();
  model.encoder_layers.clear();
  model.ngram_memories.clear();
}

bool select_spread_layers(EngineModel &model, int32_t count) {
  const int32_t layers = static_cast<int32_t>(model.n_layers);
  if (count <= 0) count = layers;
  if (count != layers && (count < 2 || count > layers)) return false;
  std::vector<int32_t> chosen{0};  // in the order of choice
  if (layers >= 2) chosen.push_back(layers - 1);
  std::vector<int32_t> sorted;
  while (static_cast<int32_t>(chosen.size()) < layers) {
    sorted = chosen;
    std::sort(sorted.begin(), sorted.end());
    int32_t best = -1, width = 1;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      const int32_t gap = sorted[i + 1] - sorted[i];
      if (gap > width) {
        width = gap;
        best = static_cast<int32_t>(i);
      }
    }
    if (best < 0) return false;  // cannot happen for a list of distinct layers
    chosen.push_back((sorted[best] + sorted[best + 1]) / 2);
  }
  chosen.resize(static_cast<size_t>(count));
  std::sort(chosen.begin(), chosen.end());
  model.active_layers = std::move(chosen);
  return true;
}

bool plan_kv_cache(EngineModel &m) {
  const uint64_t layers = m.n_layers, kv = m.n_kv_heads, bits = static_cast<uint64_t>(m.kv_bits);
  const uint64_t dims = uint64_t{m.head_dim} + m.v_head_dim;
  const uint64_t g =
      add_sat(mul_sat(8, kv), bits ? mul_sat(bits * dims, kv) / 8 : mul_sat(kv, dims));
  const uint64_t d = m.d_model;
  const uint64_t n = mul_sat(m.ngram_layer_count, d + 4 * (d / 32));
  const uint64_t mask =
      layers >= 64 ? m.global_layer_mask : m.global_layer_mask & ((uint64_t{1} << layers) - 1);
  const uint64_t r = static_cast<uint64_t>(std::popcount(mask));
  const uint64_t max_context = m.max_context;

  uint64_t window = 0, positions;
  if (m.local_window != 0) {
    window = std::min<uint64_t>(m.local_window, max_context);
    if (r > 0) {
      const uint64_t taken = mul_sat(window, add_sat(mul_sat(g, layers - r), n));
      positions = taken < kKvBudget ? (kKvBudget - taken) / mul_sat(g, r) : 0;
    } else {
      positions = max_context;
    }
  } else {
    positions = kKvBudget / add_sat(mul_sat(g, layers), n);
  }
  if (m.kv_position_cap != 0) {
    positions = std::min<uint64_t>(positions, m.kv_position_cap);
    if (window > m.kv_position_cap) window = m.kv_position_cap;
  }
  uint64_t global = positions / 32 * 32;
  global = std::min(std::max<uint64_t>(global, 160), max_context);
  const uint64_t local = window ? window : global;
  const uint64_t most = std::max(global, window);

  // What one beam's cache would map: global rings, windowed rings, n-gram rows.
  const uint64_t global_layers = window ? r : layers;
  const uint64_t beam_bytes = add_sat(add_sat(mul_sat(mul_sat(global_layers, global), g),
                                              mul_sat(mul_sat(layers - global_layers, window), g)),
                                      mul_sat(local, n));
  if (most > kKvPositionLimit || beam_bytes > kKvBeamBytesLimit) return false;

  m.kv_window = static_cast<int32_t>(window);
  m.kv_global_capacity = static_cast<int32_t>(global);
  m.kv_local_capacity = static_cast<int32_t>(local);
  m.kv_max_positions = static_cast<int32_t>(most);
  return true;
}

bool reserve_derived(BindingContext &context, uint64_t count, uint64_t element_bytes) {
  const uint64_t bytes = mul_sat(count, element_bytes);
  context.derived_bytes = add_sat(context.derived_bytes, bytes);
  return context.derived_bytes <= context.derived_limit;
}

void requantize_rows_int8(BindingContext &context, const TensorView &tensor,
                          std::vector<int8_t> &codes, std::vector<float> &scales,
                          uint64_t first_row) {
  const uint64_t rows = tensor.dims[0], cols = tensor.dims[1];
  std::vector<float> row(cols);
  for (uint64_t r = 0; r < rows; ++r) {
    dequantize_row(context.model, tensor, static_cast<uint32_t>(r), row.data());
    const float top = max_abs(row.data(), cols);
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
  EngineModel &m = context.model;
  const uint64_t ls = layers, ss = streams, width = ss * m.d_model;
  const uint64_t rows = ls * ss * (ss + 2);  // ls <= 2^31, ss <= 8
  if (!reserve_derived(context, rows, add_sat(width, 4))) return {};
  codes.assign(rows * width, 0);
  scales.assign(rows, 1.0f);
  requantize_rows_int8(context, m.view.tensors[first + 6], codes, scales, 0);
  requantize_rows_int8(context, m.view.tensors[first + 7], codes, scales, ls * ss);
  requantize_rows_int8(context, m.view.tensors[first + 8], codes, scales, 2 * ls * ss);

  std::vector<StreamMixWeights> out(ls);
  const TensorView *t = &m.view.tensors[first];
  for (uint64_t l = 0; l < ls; ++l) {
    StreamMixWeights &w = out[l];
    w.alpha_pre = t[0].data + 2 * l;
    w.alpha_post = t[1].data + 2 * l;
    w.alpha_res = t[2].data + 2 * l;
    w.bias_pre = t[3].data + 2 * l * ss;
    w.bias_post = t[4].data + 2 * l * ss;
    w.bias_res = t[5].data + 2 * l * ss * ss;
    const uint64_t pre = l * ss, post = ls * ss + l * ss, res = 2 * ls * ss + l * ss * ss;
    w.proj_pre = codes.data() + pre * width;
    w.proj_post = codes.data() + post * width;
    w.proj_res = codes.data() + res * width;
    w.proj_pre_scales = scales.data() + pre;
    w.proj_post_scales = scales.data() + post;
    w.proj_res_scales = scales.data() + res;
  }
  return out;
}

bool read_index_table(uint32_t count, const TensorView &tensor, std::vector<int32_t> &out) {
  if (tensor.kind != kTensorF32 || tensor.byte_size / 4 < count) return false;
  out.assign(count, 0);
  const float limit = static_cast<float>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const float v = read_f32(tensor.data + 4 * uint64_t{i});
    // Checked before the truncation: NaN and out-of-range values never convert.
    if (!(v > -1.0f && v < limit)) return false;
    const int64_t index = static_cast<int64_t>(v);
    if (index < 0 || index >= count) return false;
    out[i] = static_cast<int32_t>(index);
  }
  return true;
}

float read_f16_scalar(const TensorView &tensor) { return load_fp16(tensor.data); }

std::vector<float> tensor_to_floats(const TensorView &tensor) {
  std::vector<float> out;
  if (tensor.kind == kTensorF32) {
    out.resize(tensor.byte_size / 4);
    if (!out.empty()) std::memcpy(out.data(), tensor.data, out.size() * 4);
  } else {
    out.resize(tensor.byte_size / 2);
    for (uint64_t i = 0; i < out.size(); ++i) out[i] = load_fp16(tensor.data, i);
  }
  return out;
}

void build_rotary_tables(EngineModel &model) {
  const uint32_t half = model.head_dim / 2;
  model.rotary_freq.resize(half);
  model.rotary_cos.resize(half);
  model.rotary_sin.resize(half);
  const float step = -2.0f / static_cast<float>(model.head_dim);
  for (uint32_t i = 0; i < half; ++i) {
    const float f = powf(model.rotary_theta, static_cast<float>(i) * step);
    model.rotary_freq[i] = f;
    model.rotary_cos[i] = cosf(f);
    model.rotary_sin[i] = sinf(f);
  }
}

bool bind_speech_model(EngineModel &model, const uint8_t *image, uint64_t size) {
  EngineModel &m = model;
  m.embedding = nullptr;
  m.final_norm = nullptr;
  if (!parse_checkpoint(m.view, image, size)) return false;
  copy_header(m);
  if (!validate_speech_layout(m) || m.n_layers == 0) return false;
  if (!select_spread_layers(m, 0)) return false;

  const uint32_t header_bits = m.view.kv_bits;
  m.kv_bits = header_bits >= 2 && header_bits <= 4 ? static_cast<int32_t>(header_bits) : 0;
  if (!std::has_single_bit(m.head_dim) || !std::has_single_bit(m.v_head_dim)) m.kv_bits = 0;
  if (!plan_kv_cache(m)) return false;
  build_code_tables(m);

  m.qkv_conv_taps = static_cast<int32_t>(m.view.qkv_conv_taps);
  if (m.view.tensors.empty()) return false;
  SpeechConfig config;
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

  BindingContext context{m, add_sat(mul_sat(size, 8), kDerivedSlack), 0};
  const uint32_t layers = m.n_layers;
  std::vector<StreamMixWeights> decoder_mix =
      prepare_layer_weights(context, layout.decoder_mix(), layers, m.stream_count,
                            m.decoder_mix_codes, m.decoder_mix_scales);
  if (decoder_mix.empty()) return false;

  uint32_t a, b;
  kronecker_factors(m.mixer_width, a, b);
  m.kron_a = static_cast<int32_t>(a);
  m.kron_b = static_cast<int32_t>(b);
  if (!read_index_table(m.mixer_width, *view_at(m, layout.perm1()), m.mixer_perm1) ||
      !read_index_table(m.mixer_width, *view_at(m, layout.perm2()), m.mixer_perm2))
    return false;

  const uint64_t encoders = static_cast<uint64_t>(m.encoder_layer_count);
  const uint64_t blocks = layers + 2 * encoders;
  const uint64_t block_floats = mixer_block_floats(m.d_model, m.mixer_width, a, b);
  const uint64_t arena = mul_sat(blocks, block_floats);
  const uint64_t h = m.n_heads, kv = m.n_kv_heads, hd = m.head_dim, vd = m.v_head_dim;
  const uint64_t tap_width = h * hd + kv * hd + kv * vd;
  const uint64_t taps = static_cast<uint64_t>(m.qkv_conv_taps);
  const uint64_t tap_floats = mul_sat(mul_sat(layers, taps), tap_width);
  if (block_floats == 0 || !reserve_derived(context, arena, 4) ||
      !reserve_derived(context, tap_floats, 4))
    return false;
  m.mixer_arena.assign(arena, 0.0f);
  m.qkv_tap_store.assign(tap_floats, 0.0f);
  m.decoder_layers.assign(layers, DecoderLayerWeights{});

  for (uint32_t l = 0; l < layers; ++l) {
    DecoderLayerWeights &w = m.decoder_layers[l];
    const uint64_t bl = layout.layer_base(l), x = layout.layer_x(l);
    w.attn_norm = view_at(m, bl + 1);
    w.wq = view_at(m, bl + 2);
    w.wk = view_at(m, bl + 3);
    w.wv = view_at(m, bl + 4);
    w.q_norm = view_at(m, x + 5);
    w.k_norm = view_at(m, x + 6);
    w.wgate = view_at(m, x + 7);
    w.wo = view_at(m, x + 8);
    w.post_attn_norm = view_at(m, x + 9);
    w.attn_gate = read_f16_scalar(*view_at(m, x + 10));
    w.pre_mixer_norm = view_at(m, x + 11);
    w.mixer = prepare_mixer_weights(m, static_cast<uint32_t>(x + 12), l);
    if (taps == 3) {
      float *store = m.qkv_tap_store.data() + uint64_t{l} * 3 * tap_width;
      const uint64_t parts[3] = {h * hd, kv * hd, kv * vd};
      for (uint64_t tap = 0; tap < 3; ++tap) {
        float *out = store + tap * tap_width;
        for (uint64_t p = 0; p < 3; ++p) {
          const TensorView &t = *view_at(m, bl + 5 + p);
          for (uint64_t i = 0; i < parts[p]; ++i) *out++ = load_fp16(t.data, tap * parts[p] + i);
        }
      }
      w.qkv_taps = store;
    }
    w.stream_mix = decoder_mix[l];
  }

  m.ngram_memories.assign(m.ngram_layer_count, NgramMemoryWeights{});
  for (uint32_t k = 0; k < m.ngram_layer_count; ++k) {
    NgramMemoryWeights &g = m.ngram_memories[k];
    const uint64_t base = layout.ngram(k);
    g.table = view_at(m, base);
    g.key_proj = view_at(m, base + 1);
    g.value_proj = view_at(m, base + 2);
    g.taps_fp16 = view_at(m, base + 3)->data;
    if (!reserve_derived(context, view_at(m, base + 3)->byte_size, 2)) return false;
    g.taps = tensor_to_floats(*view_at(m, base + 3));
  }

  for (uint32_t l = 0; l < layers; ++l) {
    DecoderLayerWeights &w = m.decoder_layers[l];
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
    w.mixer1 = prepare_mixer_weights(m, static_cast<uint32_t>(n + 17),
                                     static_cast<uint32_t>(layers + 2 * e));
    w.mixer2 = prepare_mixer_weights(m, static_cast<uint32_t>(n + 30),
                                     static_cast<uint32_t>(layers + 2 * e + 1));
  }
  std::vector<StreamMixWeights> encoder_mix = prepare_layer_weights(
      context, layout.encoder_mix(), static_cast<uint32_t>(encoders),
      static_cast<uint32_t>(m.encoder_stream_count), m.encoder_mix_codes, m.encoder_mix_scales);
  if (encoder_mix.empty()) return false;
  for (uint64_t e = 0; e < encoders; ++e) m.encoder_layers[e].stream_mix = encoder_mix[e];

  m.encoder_final_norm = view_at(m, layout.encoder_final_norm());
  m.conv_stage1_kernel = tensor_to_floats(*view_at(m, layout.conv_stage1()));
  const uint64_t stages = static_cast<uint64_t>(m.conv_stages);
  m.conv_depthwise_kernels.assign(stages - 1, {});
  m.conv_pointwise.assign(stages - 1, nullptr);
  for (uint64_t s = 2; s <= stages; ++s) {
    m.conv_depthwise_kernels[s - 2] = tensor_to_floats(*view_at(m, layout.conv_depthwise(s)));
    m.conv_pointwise[s - 2] = view_at(m, layout.conv_pointwise(s));
  }
  m.conv_projection = view_at(m, layout.conv_projection());
  m.mel_filterbank = tensor_to_floats(*view_at(m, layout.filterbank()));

  build_frontend_tables(m);
  build_rotary_tables(m);
  return true;
}

void destroy_speech_model(EngineModel &model) {
  EngineModel &m = model;
  for (NgramMemoryWeights &g : m.ngram_memories) free_vector(g.taps);
  free_vector(m.ngram_memories);
  free_vector(m.active_layers);
  free_vector(m.decoder_layers);
  stop_compute_pool(m.pool);
  destroy_cross_memories(m);
  free_vector(m.hann_window);
  free_vector(m.fft_twiddle_cos);
  free_vector(m.fft_twiddle_sin);
  free_vector(m.fft_bit_reverse);
  free_vector(m.mel_band_ranges);
  free_vector(m.mel_filterbank);
  free_vector(m.conv_stage1_kernel);
  free_vector(m.conv_depthwise_kernels);
  free_vector(m.conv_pointwise);
  destroy_encoder_buffers(m);
  destroy_encoder_layers(m);
  destroy_decoder_buffers(m);
  free_vector(m.act_row);
  free_vector(m.act_scales);
  free_vector(m.batch_scales);
  free_vector(m.act_codes);
  free_vector(m.act_group_bytes);
  free_vector(m.batch_codes);
  free_vector(m.weight_codebooks);
  free_vector(m.rotary_freq);
  free_vector(m.rotary_cos);
  free_vector(m.rotary_sin);
  free_vector(m.angle_cos);
  free_vector(m.angle_sin);
  free_vector(m.angle_last_cos);
  free_vector(m.angle_last_sin);
  free_vector(m.decoder_mix_codes);
  free_vector(m.decoder_mix_scales);
  free_vector(m.mixer_perm1);
  free_vector(m.mixer_perm2);
  free_vector(m.mixer_arena);
  free_vector(m.qkv_tap_store);
  m.embedding = m.final_norm = m.encoder_final_norm = m.conv_projection = nullptr;
  destroy_tokenizer(m.tokenizer);
  free_vector(m.language_codes);
  release_checkpoint_view(m.view);
  m.checkpoint_bytes = OwnedBytes{};
}

}  // namespace velmor
