// The encoder's row loops built with FMA: same bits as the baseline build.
#include "engine/audio/encoder_kernels.inl"
#include "engine/audio/encoder_variants.h"

namespace velmor {

void encoder_fma_row_fma(float *x, const float *a, float s, int64_t n) {
  fma_row_kernel(x, a, s, n);
}
void encoder_fma_taps_fma(float *y, const float *taps, const float *source, int64_t n) {
  fma_taps_kernel(y, taps, source, n);
}

}  // namespace velmor
