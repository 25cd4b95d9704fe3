// Several single-row products that read the same input row, in one pass: the
// projections of a decoder layer or of an n-gram memory for one hypothesis.
#pragma once

#include <cstdint>

#include "engine/compute/compute_context.h"
#include "engine/format/checkpoint.h"

namespace velmor {

// outputs[k][r] = row r of matrices[k] times the input row, for count matrices that
// all take the same input width. The input is the single-row record left by
// quantize_activation_row for the width of matrices[0]; G is what that call returned.
// Matrices of the other layout class (activation_cpb) read a re-laid copy of the
// record, so any mix of widths pairs codes with the right activations. All weight rows
// of all matrices form one job space for the pool. A matrix that does not fit the
// record (another input width, a broken view) gets zeros.
void matvec_quantized_multi(const ComputeContext &ctx, const TensorView *const *matrices,
                            float *const *outputs, int32_t count, int32_t G);

}  // namespace velmor
