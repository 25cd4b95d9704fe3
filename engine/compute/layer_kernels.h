// Small operations every transformer layer of the speech model uses: RMSNorm, the
// rotary angle tables, the choice of quantised product for a linear layer, and the
// four-lane exponential of the activation and softmax loops.
#pragma once

#include <array>
#include <cstdint>

#include "engine/compute/compute_context.h"
#include "engine/format/checkpoint.h"

namespace velmor {

// y_i = x_i r (1 + w_i) with r = 1 / sqrt(mean(x^2) + 1e-6), w fp16 (any alignment).
// y may be x. Safe to run concurrently on disjoint rows.
void rms_norm_row(const float *x, const uint8_t *w, float *y, int32_t n);

// Leaves angle_cos / angle_sin holding the angles of positions p0 .. p0 + n - 1. A
// single position right after the last one computed advances by angle addition (its
// rounding accumulates from step to step); any other run is computed afresh; n <= 0
// empties the tables and keeps the saved last row.
void update_rotary_angles(const RotaryTables &tables, RotaryAngles &angles, int32_t p0, int32_t n);

// y[rows][out] = x[rows][in] times W^T for a group-quantised W [out, in]. One row runs
// the single-row product, several rows the batched ones (the 4-bit tile product when
// the fast path is on). Calls must not overlap: they share the activation records.
void apply_linear(const ComputeContext &ctx, const float *x, const TensorView &W, float *y,
                  int32_t rows);

// exp on four lanes: a fixed polynomial with a bit-built power of two, arguments
// clamped to +-88.37626. Not bit-equal to expf.
std::array<float, 4> vector_exp(std::array<float, 4> t);
// The same evaluation for one value (for callers that want the identical function on a
// lane of their own).
float vector_exp_lane(float t);

}  // namespace velmor
