// SiLU over rows of floats, x / (1 + exp(-x)), with the engine's four-lane
// exponential for every full group of four and the platform's expf for the rest.
// Shared by the convolution front and the mixer block so both round alike.
#pragma once

#include <cstdint>

namespace velmor {

// exp of four lanes: clamped to +-88.37626, 2^n built in the exponent bits and a
// fixed polynomial for the remainder.
void exp4(const float t[4], float out[4]);

// x[i] = SiLU(x[i]) for i < n; groups of four from x[0] use exp4.
void silu_row(float *x, int64_t n);

// One SiLU value through the lane exponential, for loops that fuse it with other work.
void silu4(float v[4]);

}  // namespace velmor
