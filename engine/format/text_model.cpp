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

void init_text_model(TextModel &model) { init_decoder_members(model); }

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
  if (!bind_decoder_header(m, image, size, validate_text_layout)) return false;

  const SpeechLayout layout = text_layout(m);
  const std::vector<TensorView> &tensors = m.view.tensors;
  m.embedding = &tensors[0];
  m.final_norm = &tensors[layout.final_norm()];

  BindingContext context{m.view, code_levels(m), add_sat(mul_sat(size, 8), binding::kDerivedSlack),
                         0};
  if (!bind_decoder_part(m, context, layout, m.n_layers)) return false;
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
