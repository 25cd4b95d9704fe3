// The convolution stage kernel built with FMA and AVX2: same bits as the baseline build.
#include "engine/audio/conv_front_variants.h"
#include "engine/audio/conv_kernels.inl"

namespace velmor {

void conv_stage_rows_fma(const ConvStageJob &job, int32_t begin, int32_t end) {
  conv_stage_rows_kernel(job, begin, end);
}

}  // namespace velmor
