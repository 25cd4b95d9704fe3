// Audio fixtures for the front-end tests and benchmarks: front-end tables with a
// triangular mel filterbank, generated signals, and WAV files read back as 16 kHz mono.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/features.h"

namespace velmor::testing {

// Owns the vectors behind a FrontEndTables, built by the model's own
// build_frontend_tables. The filterbank has `bands` triangles spaced evenly on the mel
// scale between 0 Hz and 8 kHz, like the checkpoints carry.
struct FrontEndFixture {
  int32_t fft_size = 0;
  int32_t window_length = 0;
  int32_t hop_length = 0;
  int32_t mel_bands = 0;
  std::vector<float> hann_window;
  std::vector<int32_t> fft_bit_reverse;
  std::vector<float> fft_twiddle_cos;
  std::vector<float> fft_twiddle_sin;
  std::vector<MelBandRange> mel_band_ranges;
  std::vector<float> mel_filterbank;

  FrontEndTables tables() const;
};

FrontEndFixture make_frontend_fixture(int32_t fft_size, int32_t window_length, int32_t hop_length,
                                      int32_t mel_bands);
// Recomputes mel_band_ranges after a test edits the filterbank.
void rescan_band_ranges(FrontEndFixture &fixture);

// A sine of the given frequency and amplitude between samples [first, end) of n.
std::vector<float> tone_burst(int64_t n, int64_t first, int64_t end, double hz, double amplitude);

// A WAV file's samples as 16 kHz mono floats in [-1, 1): PCM 8/16/24/32-bit or
// 32-bit float, channels averaged, other rates resampled linearly. nullopt when the
// file is missing or not such a WAV.
std::optional<std::vector<float>> read_wav_16k_mono(const std::string &path);

// Writes `text` spoken by espeak-ng to `path`; false when espeak-ng is not available.
bool espeak_to_wav(const std::string &text, const std::string &path);
bool espeak_available();

}  // namespace velmor::testing
