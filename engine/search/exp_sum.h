// The exponential sums of the search's softmaxes over text-token logits, in one place
// so both users share the same single-precision arithmetic.
#pragma once

#include <span>

namespace velmor {

// Largest entry of `row`, NaN entries left out; minus infinity when there is none.
float max_finite_or_inf(std::span<const float> row);

// Sum of exp(row[x] - m) in single precision, NaN entries left out.
float sum_shifted_exp(std::span<const float> row, float m);

}  // namespace velmor
