// The convolution stage kernel built with FMA and AVX2 (conv_front_avx2.cpp);
// conv_front.cpp calls it when use_fma_kernels() says so.
#pragma once

#include <cstdint>

#include "engine/audio/conv_front.h"

namespace velmor {

void conv_stage_rows_fma(const ConvStageJob &job, int32_t begin, int32_t end);

}  // namespace velmor
