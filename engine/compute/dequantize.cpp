#include "engine/compute/dequantize.h"

#include <cmath>
#include <vector>

#include "engine/format/fp16.h"

namespace velmor {

void fwht(float *v, int32_t n) {
  for (int32_t h = 1; h < n; h *= 2) {
    for (int32_t i = 0; i < n; i += 2 * h) {
      for (int32_t j = i; j < i + h; ++j) {
        const float a = v[j];
        const float b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
    }
  }
}

namespace {

// Index into a width's float levels of element j's code within one group.
inline uint32_t code_of(const uint8_t *group, int32_t width, uint32_t j) {
  switch (width) {
    case 1:
      return (group[j / 8] >> (j % 8)) & 1u;
    case 2:
      return (group[j / 4] >> (2 * (j % 4))) & 3u;
    case 3: {
      // A little-endian bit string: a code may straddle two bytes.
      const uint32_t bit = 3 * j;
      uint32_t pair = group[bit / 8];
      if (bit % 8 > 5) pair |= uint32_t{group[bit / 8 + 1]} << 8;
      return (pair >> (bit % 8)) & 7u;
    }
    case 4:
      return (group[j / 2] >> (4 * (j % 2))) & 15u;
    default: {
      // Ternary fields 0, 1, 3 mean 0, +1, -1; the levels are stored [-t, 0, +t].
      // Field 2 does not occur in checkpoints and decodes as 0.
      const uint32_t field = (group[j / 4] >> (2 * (j % 4))) & 3u;
      return field == 1 ? 2u : field == 3 ? 0u : 1u;
    }
  }
}

}  // namespace

void dequantize_row(const CodeLevels &code, const TensorView &tensor, uint32_t row, float *out) {
  const uint32_t block = code.quant_block;
  const uint64_t cols = tensor.dims[1];
  const uint64_t rows = tensor.dims[0];
  const int32_t width = tensor.bits == 0 ? 4 : tensor.bits;
  const uint64_t groups = (cols + block - 1) / block;
  const uint64_t code_bytes = width == 5 ? block / 4 : uint64_t(width) * block / 8;
  const uint32_t table = width == 5 ? 3 : width == 1 ? 4 : static_cast<uint32_t>(width - 2);
  const float *levels = code.codebooks + code.offsets[table];
  const uint8_t *codes = tensor.data + row * groups * code_bytes;
  const uint8_t *scales = tensor.data + rows * groups * code_bytes + 2 * row * groups;
  const float norm = 1.0f / std::sqrt(static_cast<float>(block));

  // Called per token and per n-gram head in every decoder step, on any pool thread.
  thread_local std::vector<float> v;
  v.resize(block);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t *group = codes + g * code_bytes;
    const float scale = load_fp16(scales, g);
    for (uint32_t j = 0; j < block; ++j) v[j] = levels[code_of(group, width, j)] * scale;
    fwht(v.data(), static_cast<int32_t>(block));
    const uint64_t base = g * block;
    for (uint32_t j = 0; j < block && base + j < cols; ++j) out[base + j] = norm * v[j];
  }
}

}  // namespace velmor
