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
  build_rotary_frequencies(m);
  return true;
}

void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count) {
  index.assign(count, {});
}

}  // namespace velmor
