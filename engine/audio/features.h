// The audio front end: 16 kHz mono samples in, normalised log-mel features and one
// speech-band loudness per frame out, plus the loud/quiet spread that gates decoding.
//
// Frame t is centred on sample t * hop. Each frame is windowed (after one input gain
// that brings loud blocks to a fixed level), transformed by a real FFT of N points
// through an N/2-point complex FFT, projected on the mel bands over each band's
// non-zero bins only, and logged; each band is then normalised over all frames.
// Samples that are not finite or reach 65536 in magnitude count as silence. Frames
// and bands are spread over the compute pool; nothing is allocated per frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/format/frontend_tables.h"

namespace velmor {

struct SpeechWeights;

inline constexpr int32_t kMaxFftSize = 1024;
inline constexpr float kSampleMagnitudeLimit = 65536.0f;
inline constexpr float kFeatureLogFloor = 5.9604645e-8f;  // 2^-24
inline constexpr double kLevelFloor = 1e-30;
inline constexpr float kSpeechGateDb = 5.0f;

// The front end's sizes and the tables derived from them at binding. Spans point at
// the model's own vectors.
struct FrontEndTables {
  int32_t fft_size = 0;                           // N, a power of two, 2..1024
  int32_t window_length = 0;                      // W, 2..N
  int32_t hop_length = 0;                         // H, >= 1
  int32_t mel_bands = 0;                          // B, >= 1
  std::span<const float> hann_window;             // W
  std::span<const int32_t> fft_bit_reverse;       // N/2
  std::span<const float> fft_twiddle_cos;         // N/2 + 1
  std::span<const float> fft_twiddle_sin;         // N/2 + 1
  std::span<const MelBandRange> mel_band_ranges;  // B
  std::span<const float> mel_filterbank;          // [N/2 + 1, B], bin-major
};

// Per-input outputs and work vectors of the front end; capacity only grows.
struct FrontEndBuffers {
  std::vector<float> features;      // [frames, B], frame-major
  int32_t feature_frames = 0;       // stored by the caller from compute_features
  std::vector<float> frame_levels;  // [frames], dB
  std::vector<float> block_loudness;
  std::vector<float> level_ranks;
};

// The model's front-end sizes and tables.
FrontEndTables frontend_tables(const SpeechWeights &model);

// True when the sizes and table lengths fit together (N a power of two <= 1024,
// 2 <= W <= N, H >= 1, B >= 1, every band range inside [0, N/2 + 1]).
bool frontend_tables_usable(const FrontEndTables &tables);

// Fills features and frame levels for samples[0, n) and returns the frame count
// n / H; -1 when the tables are unusable or the feature matrix would not fit.
int32_t compute_features(const FrontEndTables &tables, ComputePool &pool, FrontEndBuffers &buffers,
                         const float *samples, int64_t n);

// compute_features on the tables of the model's weights.
int32_t compute_features(const SpeechWeights &model, ComputePool &pool, FrontEndBuffers &buffers,
                         const float *samples, int64_t n);

// The gain that brings the 99th-percentile loudness of blocks of 2H samples to 0.1;
// 1.0 without a block or when that loudness is at most 1e-6.
float compute_input_gain(const FrontEndTables &tables, FrontEndBuffers &buffers,
                         const float *samples, int64_t n);

// Power spectrum power[0, N/2] of the N real samples in frame. work holds N floats
// (N/2 real parts, then N/2 imaginary parts).
void real_fft(const FrontEndTables &tables, const float *frame, float *work, float *power);

// The inclusive range of band indices lying inside 250..3500 Hz, as [first, end);
// empty (first == end) when no band qualifies.
struct BandRange {
  int32_t first = 0;
  int32_t end = 0;
};
BandRange speech_band(const FrontEndTables &tables);

// Spread between the 99th and the 10th percentile of the frame levels, in dB;
// 0 with fewer than two frames.
float speech_level_spread(FrontEndBuffers &buffers);

// Whether the spread is large enough for the input to be decoded.
inline bool speech_gate_open(float spread_db) { return spread_db >= kSpeechGateDb; }

}  // namespace velmor
