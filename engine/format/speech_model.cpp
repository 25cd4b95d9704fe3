/*
 * Small helpers for binding a speech model. Some turn checkpoint tensors into index tables,
 * scalars or float vectors that no longer depend on the file's bytes; the others pass the model,
 * or fields of it, to the decoder routines that choose layers, plan the KV rings and build the
 * rotary tables.
 */
#include "engine/format/speech_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/format/byte_reader.h"
#include "engine/format/decoder_binding.h"
#include "engine/format/fp16.h"

namespace velmor {

bool select_spread_layers(SpeechWeights &model, int32_t count) {
  return spread_layer_order(model.n_layers, count, model.active_layers);
}

bool plan_kv_cache(SpeechWeights &m) { return plan_kv_rings(m); }

bool read_index_table(uint32_t count, const TensorView &tensor, std::vector<int32_t> &out) {
  // The tensor may hold more than count values; the surplus is ignored.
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

void build_rotary_tables(SpeechWeights &model) { build_rotary_frequencies(model); }

}  // namespace velmor
