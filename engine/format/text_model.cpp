#include "engine/format/text_model.h"

#include "engine/compute/dequantize.h"
#include "engine/format/decoder_binding.h"
#include "engine/format/speech_layout.h"

namespace velmor {
namespace {

using binding::add_sat;
using binding::mul_sat;

template <class T>
void free_vector(std::vector<T> &v) {
  std::vector<T>().swap(v);
}

// Positions of the decoder tensors. Unlike a speech checkpoint, any tap count is
// allowed; the three tap tensors then always take three positions per layer.
SpeechLayout text_layout(const TextModel &m) {
  SpeechLayout layout;
  layout.taps = m.view.qkv_conv_taps != 0 ? 3 : 0;
  layout.per_layer = 24 + layout.taps;
  layout.layers = m.n_layers;
  layout.ngram_layers = m.ngram_layer_count;
  return layout;
}

}  // namespace

void init_text_model(TextModel &model) {
  model.kv_level_scale = 1.0f;
  for (float &s : model.codebook_scale) s = 1.0f;
  model.angle_last_position = -2;
  start_compute_pool(model.pool, default_pool_thread_count());
  model.kv_global_capacity = model.kv_window = model.kv_max_positions = model.kv_local_capacity = 0;
  model.decoder_layers.clear();
  model.ngram_memories.clear();
}

bool validate_text_layout(const TextModel &model) {
  return check_decoder_tensors(model.view, text_layout(model), model.view.qkv_conv_taps);
}

bool select_spread_layers_text(TextModel &model, int32_t count) {
  return spread_layer_order(model.n_layers, count, model.active_layers);
}

bool plan_kv_cache_text(TextModel &model) { return plan_kv_rings(model); }

bool read_index_table_text(uint32_t count, const TensorView &tensor, std::vector<int32_t> &out) {
  return read_index_table(count, tensor, out);
}

void requantize_rows_int8_text(const TextModel &model, const TensorView &tensor,
                               std::vector<int8_t> &codes, std::vector<float> &scales,
                               uint64_t first_row) {
  requantize_rows_int8(code_levels(model), tensor, codes, scales, first_row);
}

void build_rotary_tables_text(TextModel &model) { build_rotary_frequencies(model); }

void dequantize_row_text(const TextModel &model, const TensorView &tensor, uint32_t row,
                         float *out) {
  dequantize_row(code_levels(model), tensor, row, out);
}

bool bind_text_model(TextModel &model, const uint8_t *image, uint64_t size) {
  TextModel &m = model;
  m.embedding = nullptr;
  m.final_norm = nullptr;
  if (!parse_checkpoint(m.view, image, size)) return false;
  copy_header_values(m);
  if (!validate_text_layout(m)) return false;
  if (!select_spread_layers_text(m, static_cast<int32_t>(m.n_layers))) return false;

  choose_kv_bits(m);
  if (!plan_kv_cache_text(m)) return false;
  build_code_tables(m);

  const SpeechLayout layout = text_layout(m);
  const std::vector<TensorView> &tensors = m.view.tensors;
  m.qkv_conv_taps = static_cast<int32_t>(m.view.qkv_conv_taps);
  m.embedding = &tensors[0];
  m.final_norm = &tensors[layout.final_norm()];

  BindingContext context{m.view, code_levels(m), add_sat(mul_sat(size, 8), binding::kDerivedSlack),
                         0};
  const uint32_t layers = m.n_layers;
  std::vector<StreamMixWeights> decoder_mix =
      prepare_layer_weights(context, layout.decoder_mix(), layers, m.stream_count,
                            m.decoder_mix_codes, m.decoder_mix_scales);
  if (decoder_mix.empty()) return false;

  uint32_t a, b;
  kronecker_factors(m.mixer_width, a, b);
  m.kron_a = static_cast<int32_t>(a);
  m.kron_b = static_cast<int32_t>(b);
  if (!read_index_table_text(m.mixer_width, tensors[layout.perm1()], m.mixer_perm1) ||
      !read_index_table_text(m.mixer_width, tensors[layout.perm2()], m.mixer_perm2))
    return false;

  const uint64_t block_floats = mixer_block_floats(m.d_model, m.mixer_width, a, b);
  const uint64_t arena = mul_sat(layers, block_floats);
  const uint64_t h = m.n_heads, kv = m.n_kv_heads, hd = m.head_dim, vd = m.v_head_dim;
  const uint64_t parts[3] = {h * hd, kv * hd, kv * vd};
  const uint64_t tap_width = parts[0] + parts[1] + parts[2];
  const uint64_t taps = static_cast<uint64_t>(m.qkv_conv_taps);
  const uint64_t tap_floats = mul_sat(mul_sat(layers, taps), tap_width);
  if (block_floats == 0 || !reserve_derived(context, arena, 4) ||
      !reserve_derived(context, tap_floats, 4))
    return false;
  m.mixer_arena.assign(arena, 0.0f);
  m.qkv_tap_store.assign(tap_floats, 0.0f);
  m.decoder_layers.assign(layers, TextLayerWeights{});

  for (uint32_t l = 0; l < layers; ++l) {
    TextLayerWeights &w = m.decoder_layers[l];
    const uint64_t bl = layout.layer_base(l), x = layout.layer_x(l);
    bind_self_attention(w, tensors.data(), bl, x);
    w.mixer = convert_mixer_block(&tensors[x + 12], m.mixer_arena.data() + l * block_floats);
    if (taps != 0) {
      float *store = m.qkv_tap_store.data() + uint64_t{l} * taps * tap_width;
      store_qkv_taps(&tensors[bl + 5], taps, parts, store);
      w.qkv_taps = store;
    }
    w.stream_mix = decoder_mix[l];
  }

  if (!bind_ngram_memories(context, layout, m.ngram_memories)) return false;
  build_rotary_tables_text(m);
  return true;
}

void destroy_text_model_buffers(TextModel &m) {
  free_vector(m.act_row);
  free_vector(m.act_scales);
  free_vector(m.batch_scales);
  free_vector(m.act_codes);
  free_vector(m.act_group_bytes);
  free_vector(m.batch_codes);
  free_vector(m.angle_cos);
  free_vector(m.angle_sin);
  free_vector(m.angle_last_cos);
  free_vector(m.angle_last_sin);
}

void destroy_text_model_base(TextModel &m) {
  for (NgramMemoryWeights &g : m.ngram_memories) free_vector(g.taps);
  free_vector(m.ngram_memories);
  free_vector(m.active_layers);
  free_vector(m.decoder_layers);
  free_vector(m.weight_codebooks);
  free_vector(m.rotary_freq);
  free_vector(m.rotary_cos);
  free_vector(m.rotary_sin);
  free_vector(m.decoder_mix_codes);
  free_vector(m.decoder_mix_scales);
  free_vector(m.mixer_perm1);
  free_vector(m.mixer_perm2);
  free_vector(m.mixer_arena);
  free_vector(m.qkv_tap_store);
  free_vector(m.first_byte_index);
  m.embedding = m.final_norm = nullptr;
}

void destroy_text_model(TextModel &model) {
  destroy_text_model_base(model);
  stop_compute_pool(model.pool);
  destroy_text_model_buffers(model);
  destroy_tokenizer(model.tokenizer);
  // The views point into the byte copy: both go last.
  release_checkpoint_view(model.view);
  model.checkpoint_bytes = OwnedBytes{};
}

void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count) {
  index.assign(count, {});
}

}  // namespace velmor
