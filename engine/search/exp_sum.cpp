/*
 * Sums exponentials relative to a reference m; when m is the row's largest value, exponents are at
 * most zero and large logits cannot overflow the sum.
 */
#include "engine/search/exp_sum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/compute/layer_kernels.h"

namespace velmor {

float max_finite_or_inf(std::span<const float> row) {
  float m = -std::numeric_limits<float>::infinity();
  for (const float v : row)
    if (!std::isnan(v)) m = std::max(m, v);
  return m;
}

float sum_shifted_exp(std::span<const float> row, float m) {
  // For 10 entries this is 8: indices 0 to 7 go through vector_exp, 8 and 9 through std::exp.
  const size_t grouped = row.size() / 4 * 4;
  float sum = 0.0f;
  for (size_t x = 0; x < grouped; x += 4) {
    std::array<float, 4> t;
    for (size_t k = 0; k < 4; ++k) t[k] = row[x + k] - m;
    const std::array<float, 4> e = vector_exp(t);
    for (size_t k = 0; k < 4; ++k)
      if (!std::isnan(t[k])) sum += e[k];
  }
  for (size_t x = grouped; x < row.size(); ++x) {
    const float t = row[x] - m;
    if (!std::isnan(t)) sum += std::exp(t);
  }
  return sum;
}

float shifted_exp_at(std::span<const float> row, float m, size_t index) {
  const float t = row[index] - m;
  if (index < row.size() / 4 * 4) return vector_exp_lane(t);
  return std::exp(t);
}

}  // namespace velmor
