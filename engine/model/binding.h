// Binding a checkpoint into the weights of a model: the views of its tensors, the
// tables converted at load, and the stream-mix projections requantised into int8 rows
// with the engine's row decoder. The layout checks and the conversions of the file's
// own encodings live in format/; this is where they meet the quantised products.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/format/checkpoint.h"
#include "engine/format/speech_layout.h"
#include "engine/format/speech_model.h"
#include "engine/format/stream_mix_weights.h"
#include "engine/format/text_model.h"

namespace velmor {

// Binds the weights to the image (the engine's own copy); false when the checkpoint is
// not a complete speech model. On false the caller destroys the record while the image
// is still alive.
bool bind_speech_model(SpeechWeights &model, const uint8_t *image, uint64_t size);
// Binds the weights to the image (the engine's own copy); false when the checkpoint
// does not begin with a complete decoder. On false the caller destroys the record while
// the image is still alive.
bool bind_text_model(TextWeights &model, const uint8_t *image, uint64_t size);

// Steps of binding, exposed for their tests.

// What binding carries between its steps: the model's view and code levels, and the
// bytes of converted tables allowed so far. Honest checkpoints convert each file byte
// at most once (fp16 to f32, low-bit codes to int8), so the conversions stay within a
// small multiple of the file size; tensors that overlap in the file could otherwise
// multiply them. The speech and the text binders both fill one.
struct BindingContext {
  const CheckpointView &view;
  CodeLevels levels;
  uint64_t derived_limit = 0;
  uint64_t derived_bytes = 0;
};
// Counts `count` elements of `element_bytes` against the limit; false beyond it.
bool reserve_derived(BindingContext &context, uint64_t count, uint64_t element_bytes);

// Requantises the stream-mix block at directory index `first` for `layers` layers of
// `streams` streams into int8 rows and returns each layer's weight views.
// Empty on a size refused by the limit.
std::vector<StreamMixWeights> prepare_layer_weights(BindingContext &context, uint64_t first,
                                                    uint32_t layers, uint32_t streams,
                                                    std::vector<int8_t> &codes,
                                                    std::vector<float> &scales);
// Turns every row of a kind-3 tensor into int8 codes with one absmax scale per row,
// written from row `first_row` of the stores (rows of the tensor's cols codes).
void requantize_rows_int8(BindingContext &context, const TensorView &tensor,
                          std::vector<int8_t> &codes, std::vector<float> &scales,
                          uint64_t first_row);
void requantize_rows_int8(const CodeLevels &levels, const TensorView &tensor,
                          std::vector<int8_t> &codes, std::vector<float> &scales,
                          uint64_t first_row);
// The n-gram layers of the layout: views, fp16 taps and their widened copy; false
// when the copies pass the context's limit.
bool bind_ngram_memories(BindingContext &context, const SpeechLayout &layout,
                         std::vector<NgramMemoryWeights> &memories);

}  // namespace velmor
