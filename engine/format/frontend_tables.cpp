/*
 * Computes the front end's lookup tables from sizes and a filterbank already stored in the model,
 * and writes them back into the same SpeechWeights. window_length must be at least 2 and fft_size
 * a power of two, as read_speech_config enforces. Angles are worked out in double and narrowed to
 * f32 only when stored.
 */
#include "engine/format/frontend_tables.h"

#include <cmath>
#include <numbers>

#include "engine/format/speech_model.h"

namespace velmor {

void build_frontend_tables(SpeechWeights &model) {
  const int32_t window = model.window_length;
  const int32_t n = model.fft_size;
  const int32_t half = n / 2;
  const int32_t bands = model.mel_bands;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;

  // Symmetric Hann window: both ends are exactly 0.
  model.hann_window.resize(static_cast<size_t>(window));
  for (int32_t i = 0; i < window; ++i)
    model.hann_window[i] =
        static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / static_cast<double>(window - 1)));

  // Bit reversal of the N/2-point complex FFT.
  int32_t log2_half = 0;
  while ((int32_t{1} << log2_half) < half) ++log2_half;
  model.fft_bit_reverse.resize(static_cast<size_t>(half));
  // With half = 8, log2_half is 3 and j = 3 (binary 011) maps to 6 (110).
  for (int32_t j = 0; j < half; ++j) {
    int32_t reversed = 0;
    for (int32_t b = 0; b < log2_half; ++b)
      if (j & (int32_t{1} << b)) reversed |= int32_t{1} << (log2_half - 1 - b);
    model.fft_bit_reverse[j] = reversed;
  }

  model.fft_twiddle_cos.resize(static_cast<size_t>(half) + 1);
  model.fft_twiddle_sin.resize(static_cast<size_t>(half) + 1);
  // Angles step by the full N, not N/2, and k = N/2 is included, hence the extra element.
  for (int32_t k = 0; k <= half; ++k) {
    const double angle = -kTwoPi * k / static_cast<double>(n);
    model.fft_twiddle_cos[k] = static_cast<float>(std::cos(angle));
    model.fft_twiddle_sin[k] = static_cast<float>(std::sin(angle));
  }

  const int32_t bins = half + 1;
  model.mel_band_ranges.assign(static_cast<size_t>(bands), MelBandRange{bins, bins});
  for (int32_t j = 0; j < bands; ++j) {
    MelBandRange &range = model.mel_band_ranges[j];
    for (int32_t k = 0; k < bins; ++k) {
      // Non-zero weights at bins 3, 4 and 6 give [3, 7): zeros between them stay inside the range.
      if (model.mel_filterbank[static_cast<size_t>(k) * bands + j] != 0.0f) {
        if (range.first == bins) range.first = k;
        range.end = k + 1;
      }
    }
  }
}

}  // namespace velmor
