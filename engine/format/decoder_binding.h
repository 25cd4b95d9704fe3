// Binding steps that the speech model and the text model share, those that read only
// the file and the header.
//
// Both weight records carry the decoder members (header copy, code levels, KV plan,
// rotary tables, layer records, n-gram memories) under the same names, so each step is
// written once here as a template over the record type and both binders
// (engine/model/binding.cpp) call it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/format/checkpoint.h"
#include "engine/format/fp16.h"
#include "engine/format/mixer_weights.h"
#include "engine/format/speech_layout.h"
#include "engine/format/speech_model.h"
#include "engine/format/stream_mix_weights.h"

namespace velmor {

namespace binding {

inline constexpr uint64_t kKvBudget = 0xB80000;
// Limits of a sane KV plan. The budget aims at 12 MiB per beam; floors and windows
// may exceed it, but a plan beyond these is a crafted header, refused before any
// cache is mapped.
inline constexpr uint64_t kKvPositionLimit = uint64_t{1} << 20;
inline constexpr uint64_t kKvBeamBytesLimit = uint64_t{256} << 20;
// Slack of converted tables beyond a multiple of the file size.
inline constexpr uint64_t kDerivedSlack = uint64_t{16} << 20;

inline uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Round half away from zero into int8; NaN becomes 0 and the rest saturates, so that
// non-finite values from the file never reach an undefined conversion.
inline int8_t to_i8(float v) {
  if (!(v == v)) return 0;
  const float r = std::round(v);
  return static_cast<int8_t>(std::clamp(r, -127.0f, 127.0f));
}

// Largest magnitude; NaN entries are skipped.
inline float max_abs(const float *x, uint64_t n) {
  float m = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > m) m = a;
  }
  return m;
}

}  // namespace binding

// Copies every header value of the record's view into the record's own fields.
template <class Model>
void copy_header_values(Model &m) {
  static_cast<HeaderValues &>(m) = m.view;
}

// `layers` decoder layer indices in the order they are spread over the stack, the
// first `count` of them sorted into `out` (count <= 0: all); false for a count other
// than `layers` or 2..layers.
bool spread_layer_order(uint32_t layers, int32_t count, std::vector<int32_t> &out);

// The effective KV code width: the header's when it is 2, 3 or 4 and both head widths
// are powers of two, else 0 (int8 rows).
template <class Model>
void choose_kv_bits(Model &m) {
  const uint32_t header_bits = m.view.kv_bits;
  m.kv_bits = header_bits >= 2 && header_bits <= 4 ? static_cast<int32_t>(header_bits) : 0;
  if (!std::has_single_bit(m.head_dim) || !std::has_single_bit(m.v_head_dim)) m.kv_bits = 0;
}

// Plans the KV rings against the per-beam budget; false when the plan is absurd (its
// positions or per-beam bytes beyond what the engine will ever map).
template <class Model>
bool plan_kv_rings(Model &m) {
  using binding::add_sat;
  using binding::mul_sat;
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
      positions = taken < binding::kKvBudget ? (binding::kKvBudget - taken) / mul_sat(g, r) : 0;
    } else {
      positions = max_context;
    }
  } else {
    positions = binding::kKvBudget / add_sat(mul_sat(g, layers), n);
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
  if (most > binding::kKvPositionLimit || beam_bytes > binding::kKvBeamBytesLimit) return false;

  m.kv_window = static_cast<int32_t>(window);
  m.kv_global_capacity = static_cast<int32_t>(global);
  m.kv_local_capacity = static_cast<int32_t>(local);
  m.kv_max_positions = static_cast<int32_t>(most);
  return true;
}

// The 33 float code levels, their int8 tables and scales, and the KV thresholds when
// the record's `kv_bits` is not 0.
template <class Model>
void build_code_tables(Model &m) {
  using binding::max_abs;
  using binding::to_i8;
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

// The steps every checkpoint kind begins its binding with: parse the image, copy the
// header values, check the directory with `check_layout` (the kind's own layout), order
// every layer, choose the KV code width, plan the KV rings and build the code tables.
// False at the first step that refuses the image.
template <class Model, class LayoutCheck>
bool bind_decoder_header(Model &m, const uint8_t *image, uint64_t size,
                         LayoutCheck &&check_layout) {
  m.embedding = nullptr;
  m.final_norm = nullptr;
  if (!parse_checkpoint(m.view, image, size)) return false;
  copy_header_values(m);
  if (!check_layout(m)) return false;
  if (!spread_layer_order(m.n_layers, 0, m.active_layers)) return false;

  choose_kv_bits(m);
  if (!plan_kv_rings(m)) return false;
  build_code_tables(m);
  m.qkv_conv_taps = static_cast<int32_t>(m.view.qkv_conv_taps);
  return true;
}

// Rotary frequencies and their one-step cos/sin.
template <class Model>
void build_rotary_frequencies(Model &model) {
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

// The self-attention views, norms and gate of decoder layer record `w`, whose tensors
// start at `base` (the layer's first tensor) and continue at `x` (past its taps).
template <class Layer>
void bind_self_attention(Layer &w, const TensorView *t, uint64_t base, uint64_t x) {
  w.attn_norm = &t[base + 1];
  w.wq = &t[base + 2];
  w.wk = &t[base + 3];
  w.wv = &t[base + 4];
  w.q_norm = &t[x + 5];
  w.k_norm = &t[x + 6];
  w.wgate = &t[x + 7];
  w.wo = &t[x + 8];
  w.post_attn_norm = &t[x + 9];
  w.attn_gate = load_fp16(t[x + 10].data);
  w.pre_mixer_norm = &t[x + 11];
}

// Widens one layer's three tap tensors ([taps, h x hd], [taps, kv x hd],
// [taps, kv x vd] from `first`) into `out`, tap by tap, each tap laid out as
// [q taps | k taps | v taps].
void store_qkv_taps(const TensorView *first, uint64_t taps, const uint64_t parts[3], float *out);

}  // namespace velmor
