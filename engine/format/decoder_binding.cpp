/*
 * Orders decoder layers by repeatedly halving the widest gap, and widens fp16 tap tensors to
 * floats; neither step needs the model record's type.
 */
#include "engine/format/decoder_binding.h"

namespace velmor {

bool spread_layer_order(uint32_t n_layers, int32_t count, std::vector<int32_t> &out) {
  const int32_t layers = static_cast<int32_t>(n_layers);
  if (count <= 0) count = layers;
  if (count != layers && (count < 2 || count > layers)) return false;
  std::vector<int32_t> chosen{0};  // in the order of choice
  if (layers >= 2) chosen.push_back(layers - 1);
  std::vector<int32_t> sorted;
  while (static_cast<int32_t>(chosen.size()) < layers) {
    sorted = chosen;
    std::sort(sorted.begin(), sorted.end());
    // Starting at width 1 skips adjacent layers, and the strict comparison gives ties to the
    // lowest gap. Six layers are chosen as 0, 5, 2, 3 and so on, so a count of 4 yields 0, 2, 3,
    // 5.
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
  out = std::move(chosen);
  return true;
}

// `out` must hold taps x (parts[0] + parts[1] + parts[2]) floats.
void store_qkv_taps(const TensorView *first, uint64_t taps, const uint64_t parts[3], float *out) {
  for (uint64_t tap = 0; tap < taps; ++tap) {
    for (uint64_t p = 0; p < 3; ++p) {
      const TensorView &t = first[p];
      for (uint64_t i = 0; i < parts[p]; ++i) *out++ = load_fp16(t.data, tap * parts[p] + i);
    }
  }
}

}  // namespace velmor
