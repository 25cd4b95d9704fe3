#include "engine/search/exp_sum.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor {

float max_finite_or_inf(std::span<const float> row) {
  float m = -std::numeric_limits<float>::infinity();
  for (const float v : row)
    if (!std::isnan(v)) m = std::max(m, v);
  return m;
}

float sum_shifted_exp(std::span<const float> row, float m) {
  float sum = 0.0f;
  for (const float v : row)
    if (!std::isnan(v)) sum += std::exp(v - m);
  return sum;
}

}  // namespace velmor
