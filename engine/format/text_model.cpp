/*
 * Maps a text checkpoint's header values to decoder tensor positions, checks the directory against
 * them and resets the first-byte lists to empty.
 */
#include "engine/format/text_model.h"

#include "engine/format/speech_layout.h"

namespace velmor {

SpeechLayout text_layout(const TextWeights &m) {
  SpeechLayout layout;
  layout.taps = m.view.qkv_conv_taps != 0 ? 3 : 0;
  // 27 with short convolutions, 24 without.
  layout.per_layer = 24 + layout.taps;
  layout.layers = m.n_layers;
  layout.ngram_layers = m.ngram_layer_count;
  return layout;
}

bool validate_text_layout(const TextWeights &model) {
  return check_decoder_tensors(model.view, text_layout(model), model.view.qkv_conv_taps);
}

void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count) {
  index.assign(count, {});
}

}  // namespace velmor
