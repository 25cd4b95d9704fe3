// Tables of the audio front end, built once when a speech model is bound: the
// analysis window, the FFT's bit reversal and twiddles, and the non-zero bin range of
// each mel band. They live in the model's weights (`hann_window`, `fft_bit_reverse`,
// `fft_twiddle_cos`, `fft_twiddle_sin`, `mel_band_ranges`).
#pragma once

#include <cstdint>

namespace velmor {

struct SpeechWeights;

// Bins [first, end) of one band's non-zero filterbank weights; a band without any is
// (N/2 + 1, N/2 + 1).
struct MelBandRange {
  int32_t first = 0;
  int32_t end = 0;
};

// Fills the tables from `window_length`, `fft_size`, `mel_bands` and
// `mel_filterbank` [N/2 + 1, B] (bin-major), which binding has checked.
void build_frontend_tables(SpeechWeights &model);

}  // namespace velmor
