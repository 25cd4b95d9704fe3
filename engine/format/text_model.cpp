#include "engine/format/text_model.h"

#include "engine/compute/dequantize.h"
#include "engine/format/decoder_binding.h"
#include "engine/format/speech_layout.h"

namespace velmor {
namespace {

using binding::add_sat;
using binding::mul_sat;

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

void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count) {
  index.assign(count, {});
}

}  // namespace velmor
