// The exponential sums of the search's softmaxes over text-token logits, in one place
// so the normaliser of the beam search and the token probabilities agree: full groups
// of four through the four-lane exponential, the last one to three values through expf.
#pragma once

#include <cstddef>
#include <span>

namespace velmor {

// Largest entry of `row`, NaN entries left out; minus infinity when there is none.
float max_finite_or_inf(std::span<const float> row);

// Sum of exp(row[x] - m) in single precision; terms whose exponent is NaN (a NaN entry,
// or an infinite entry equal to m) are left out.
float sum_shifted_exp(std::span<const float> row, float m);

// One term of that sum, evaluated as the sum evaluates it; NaN for a NaN entry.
float shifted_exp_at(std::span<const float> row, float m, size_t index);

}  // namespace velmor
