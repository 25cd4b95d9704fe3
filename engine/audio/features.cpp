/*
 * Works in three steps: one gain measured over the whole signal, then log-mel rows and speech
 * levels frame by frame, then a rescaling of each band over all frames. A band's mean needs its
 * whole column, so the frame loop must finish before the band loop starts. Both loops share one
 * job struct and split by index, so workers write disjoint rows or columns. speech_level_spread
 * reads the levels left by the latest compute_features call.
 */
#include "engine/audio/features.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/format/speech_model.h"

namespace velmor {

namespace {

constexpr float kSampleRate = 16000.0f;
constexpr float kSpeechLowHz = 250.0f;
constexpr float kSpeechHighHz = 3500.0f;
constexpr float kNormFloor = 1e-5f;
constexpr float kGainTarget = 0.1f;
constexpr float kGainQuietLimit = 1e-6f;

inline bool usable_sample(float x) {
  // NaN compares false, infinities fail the limit: both count as silence.
  return std::fabs(x) < kSampleMagnitudeLimit;
}

struct FrameJob {
  const FrontEndTables *tables;
  const float *samples;
  int64_t n;
  float gain;
  BandRange speech;
  float *features;
  float *levels;
};

struct BandJob {
  float *features;
  int32_t frames;
  int32_t bands;
};

void compute_frame_range(FrameJob &job, int32_t first, int32_t end) {
  const FrontEndTables &t = *job.tables;
  const int32_t N = t.fft_size;
  const int32_t W = t.window_length;
  const int32_t B = t.mel_bands;
  const int32_t half = N / 2;
  // Fixed-size arrays on the job's stack: the frame loop never allocates.
  float buffer[kMaxFftSize];
  float work[kMaxFftSize];
  float power[kMaxFftSize / 2 + 1];
  const float *window = t.hann_window.data();
  const MelBandRange *ranges = t.mel_band_ranges.data();
  const float *fb = t.mel_filterbank.data();
  for (int32_t frame = first; frame < end; ++frame) {
    // Cleared for every frame, because the loop below skips unusable and out-of-range samples and
    // never reaches the slots from W to N.
    std::fill(buffer, buffer + N, 0.0f);
    // The start is negative near the beginning of the signal. With W = 400 and a hop of 160, frame
    // 0 starts at -200 and its first 200 slots stay zero, while frame 2 starts at 120.
    const int64_t start = int64_t{frame} * t.hop_length - W / 2;
    for (int32_t i = 0; i < W; ++i) {
      const int64_t k = start + i;
      if (k < 0 || k >= job.n) continue;
      const float x = job.samples[k];
      if (usable_sample(x)) buffer[i] = (job.gain * window[i]) * x;
    }
    real_fft(t, buffer, work, power);
    float *row = job.features + int64_t{frame} * B;
    double speech_sum = 0.0;
    for (int32_t j = 0; j < B; ++j) {
      const int32_t lo = ranges[j].first;
      const int32_t hi = std::min(ranges[j].end, half + 1);
      float energy = 0.0f;
      for (int32_t k = lo; k < hi; ++k) energy = std::fma(power[k], fb[int64_t{k} * B + j], energy);
      // The floor keeps the log finite: a band without energy gives ln(2^-24), about -16.64,
      // rather than minus infinity.
      row[j] = std::log(energy + kFeatureLogFloor);
      if (j >= job.speech.first && j < job.speech.end) speech_sum += energy;
    }
    // A silent frame, or any frame when no band counts as speech, comes out at 10 * log10(1e-30) =
    // -300 dB.
    job.levels[frame] = static_cast<float>(10.0 * std::log10(speech_sum + kLevelFloor));
  }
}

void frame_job_entry(void *context, int32_t begin, int32_t end) {
  compute_frame_range(*static_cast<FrameJob *>(context), begin, end);
}

void run_frames_parallel(ComputePool &pool, int32_t frames, FrameJob &context) {
  if (parallel_for_runs_inline(pool, frames)) {
    compute_frame_range(context, 0, frames);
    return;
  }
  parallel_for(pool, frames, frame_job_entry, &context);
}

// Each column is overwritten only after both passes have read it. A column of 1 and 3 has mean 2
// and squares 2, so sigma is about 1.41422 and the values become about -0.707 and 0.707.
void normalize_band_range(BandJob &job, int32_t first, int32_t end) {
  const int32_t frames = job.frames;
  if (frames <= 0) return;
  const int64_t stride = job.bands;
  for (int32_t j = first; j < end; ++j) {
    float *column = job.features + j;
    double sum = 0.0;
    for (int32_t t = 0; t < frames; ++t) sum += column[t * stride];
    const double mean = sum / frames;
    double squares = 0.0;
    for (int32_t t = 0; t < frames; ++t) {
      const double d = column[t * stride] - mean;
      squares += d * d;
    }
    // The divisor is frames - 1 but at least 1. A single frame then has zero spread, and its value
    // becomes 0 / 1e-5 = 0.
    const float sigma =
        static_cast<float>(std::sqrt(squares / std::max(frames - 1, 1))) + kNormFloor;
    const float inv = 1.0f / sigma;
    const float mean_f = static_cast<float>(mean);
    for (int32_t t = 0; t < frames; ++t) column[t * stride] = (column[t * stride] - mean_f) * inv;
  }
}

void normalize_band_entry(void *context, int32_t begin, int32_t end) {
  normalize_band_range(*static_cast<BandJob *>(context), begin, end);
}

void normalize_bands_parallel(ComputePool &pool, int32_t bands, BandJob &context) {
  if (parallel_for_runs_inline(pool, bands)) {
    normalize_band_range(context, 0, bands);
    return;
  }
  parallel_for(pool, bands, normalize_band_entry, &context);
}

// Value of the given rank in ascending order, found by selection on `values`. NaN
// ranks below every number so that the ordering stays strict and weak whatever the
// values hold.
float select_rank(std::vector<float> &values, size_t rank) {
  const auto less = [](float a, float b) { return std::isnan(a) ? !std::isnan(b) : a < b; };
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end(),
                   less);
  return values[rank];
}

// floor(count_minus_one * fraction) in f32, as a rank inside [0, count).
size_t percentile_rank(size_t count, float fraction) {
  // count must be at least 1, or count - 1 wraps around. For 200 values at 0.99 the product is
  // about 197.01, so the rank is 197 and two values lie above it.
  const float product = static_cast<float>(count - 1) * fraction;
  const size_t rank = static_cast<size_t>(product);
  return std::min(rank, count - 1);
}

}  // namespace

// The result borrows the model's vectors, so it must not outlive them or any change that moves
// their storage.
FrontEndTables frontend_tables(const SpeechWeights &model) {
  FrontEndTables t;
  t.fft_size = model.fft_size;
  t.window_length = model.window_length;
  t.hop_length = model.hop_length;
  t.mel_bands = model.mel_bands;
  t.hann_window = model.hann_window;
  t.fft_bit_reverse = model.fft_bit_reverse;
  t.fft_twiddle_cos = model.fft_twiddle_cos;
  t.fft_twiddle_sin = model.fft_twiddle_sin;
  t.mel_band_ranges = model.mel_band_ranges;
  t.mel_filterbank = model.mel_filterbank;
  return t;
}

int32_t compute_features(const SpeechWeights &model, ComputePool &pool, FrontEndBuffers &buffers,
                         const float *samples, int64_t n) {
  return compute_features(frontend_tables(model), pool, buffers, samples, n);
}

bool frontend_tables_usable(const FrontEndTables &t) {
  const int32_t N = t.fft_size;
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 400 & 399 is 384 and
  // is refused.
  if (N < 2 || N > kMaxFftSize || (N & (N - 1)) != 0) return false;
  if (t.window_length < 2 || t.window_length > N || t.hop_length < 1 || t.mel_bands < 1)
    return false;
  const size_t half = static_cast<size_t>(N / 2);
  const size_t bands = static_cast<size_t>(t.mel_bands);
  if (t.hann_window.size() != static_cast<size_t>(t.window_length) ||
      t.fft_bit_reverse.size() != half || t.fft_twiddle_cos.size() != half + 1 ||
      t.fft_twiddle_sin.size() != half + 1 || t.mel_band_ranges.size() != bands ||
      t.mel_filterbank.size() != (half + 1) * bands)
    return false;
  // Each entry is a write position within one half of real_fft's work buffer, so a value out of
  // range would write outside that half.
  for (int32_t r : t.fft_bit_reverse)
    if (r < 0 || static_cast<size_t>(r) >= half) return false;
  for (size_t j = 0; j < bands; ++j) {
    const int32_t first = t.mel_band_ranges[j].first;
    const int32_t end = t.mel_band_ranges[j].end;
    if (first < 0 || end < first || static_cast<size_t>(end) > half + 1) return false;
  }
  return true;
}

BandRange speech_band(const FrontEndTables &t) {
  // With N = 512 a bin is 31.25 Hz wide, so a band qualifies when its first bin is at least 8 and
  // its end at most 112.
  const float bin_hz = (1.0f / static_cast<float>(t.fft_size)) * kSampleRate;
  BandRange range{};
  bool found = false;
  for (int32_t j = 0; j < t.mel_bands; ++j) {
    const float low = static_cast<float>(t.mel_band_ranges[j].first) * bin_hz;
    const float high = static_cast<float>(t.mel_band_ranges[j].end) * bin_hz;
    if (low >= kSpeechLowHz && high <= kSpeechHighHz) {
      if (!found) range.first = j;
      range.end = j + 1;
      found = true;
    }
  }
  return range;
}

float compute_input_gain(const FrontEndTables &t, FrontEndBuffers &buffers, const float *samples,
                         int64_t n) {
  const int64_t block = 2 * int64_t{t.hop_length};
  const int64_t blocks = block > 0 && n > 0 ? n / block : 0;
  if (blocks < 1) return 1.0f;
  buffers.block_loudness.resize(static_cast<size_t>(blocks));
  for (int64_t b = 0; b < blocks; ++b) {
    const float *x = samples + b * block;
    double sum = 0.0;
    for (int64_t i = 0; i < block; ++i) {
      if (usable_sample(x[i])) sum += double{x[i]} * double{x[i]};
    }
    buffers.block_loudness[static_cast<size_t>(b)] =
        static_cast<float>(std::sqrt(sum / static_cast<double>(block)));
  }
  const size_t rank = percentile_rank(static_cast<size_t>(blocks), 0.99f);
  const float g = select_rank(buffers.block_loudness, rank);
  // A loudness of 0.02 gives a gain of 5; near silence keeps 1, so that faint noise is not blown
  // up.
  return g > kGainQuietLimit ? kGainTarget / g : 1.0f;
}

// Even samples become the real parts and odd ones the imaginary parts of M = N/2 complex values,
// which are transformed in place in work and then separated into the spectrum of the real input.
// frame and work must not overlap.
void real_fft(const FrontEndTables &t, const float *frame, float *work, float *power) {
  const int32_t M = t.fft_size / 2;
  float *re = work;
  float *im = work + M;
  const int32_t *reverse = t.fft_bit_reverse.data();
  const float *tc = t.fft_twiddle_cos.data();
  const float *ts = t.fft_twiddle_sin.data();
  for (int32_t m = 0; m < M; ++m) {
    re[reverse[m]] = frame[2 * m];
    im[reverse[m]] = frame[2 * m + 1];
  }
  // The bit-reversed load order above is what lets these merges run in place. With N = 2, M is 1
  // and the loop does not run.
  for (int32_t span = 2; span <= M; span *= 2) {
    const int32_t half = span / 2;
    const int32_t step = M / span;  // twiddle index 2j*M/span = j * (2M/span)
    for (int32_t group = 0; group < M; group += span) {
      for (int32_t j = 0; j < half; ++j) {
        const float c = tc[2 * j * step];
        const float s = ts[2 * j * step];
        const int32_t top = group + j;
        const int32_t low = top + half;
        const float pr = re[low] * c - im[low] * s;
        const float pi = re[low] * s + im[low] * c;
        const float tr = re[top];
        const float ti = im[top];
        re[top] = tr + pr;
        im[top] = ti + pi;
        re[low] = tr - pr;
        im[low] = ti - pi;
      }
    }
  }
  // Entries k and M - k together separate the even-sample spectrum (er, ei) from the odd-sample
  // one (oi, -orr), which is multiplied by c + i*s and added. k = 0 and k = M both read entry 0,
  // hence the modulo.
  for (int32_t k = 0; k <= M; ++k) {
    const int32_t a = k % M;
    const int32_t b = (M - k) % M;
    const float ar = re[a], ai = im[a];
    const float br = re[b], bi = -im[b];  // conj(z[(M - k) mod M])
    const float er = (ar + br) * 0.5f, ei = (ai + bi) * 0.5f;
    const float orr = (ar - br) * 0.5f, oi = (ai - bi) * 0.5f;
    const float c = tc[k], s = ts[k];
    const float xr = er + c * oi + s * orr;
    const float xi = ei - c * orr + s * oi;
    power[k] = xr * xr + xi * xi;
  }
}

int32_t compute_features(const FrontEndTables &t, ComputePool &pool, FrontEndBuffers &buffers,
                         const float *samples, int64_t n) {
  if (!frontend_tables_usable(t) || n < 0 || (n > 0 && samples == nullptr)) return -1;
  const int64_t frames = n / t.hop_length;
  const int64_t max_elements = std::numeric_limits<int32_t>::max();
  // Dividing instead of multiplying avoids overflow, and the bound also makes the later narrowing
  // of frames to 32 bits lossless.
  if (frames > max_elements / t.mel_bands) return -1;
  const float gain = compute_input_gain(t, buffers, samples, n);
  const int32_t frame_count = static_cast<int32_t>(frames);
  buffers.features.resize(static_cast<size_t>(frames * t.mel_bands));
  buffers.frame_levels.resize(static_cast<size_t>(frames));
  // Returns after the resizes, so an input shorter than one hop leaves empty vectors rather than
  // the previous input's rows.
  if (frame_count == 0) return 0;
  FrameJob frame_job{
      &t, samples, n, gain, speech_band(t), buffers.features.data(), buffers.frame_levels.data()};
  run_frames_parallel(pool, frame_count, frame_job);
  BandJob band_job{buffers.features.data(), frame_count, t.mel_bands};
  normalize_bands_parallel(pool, t.mel_bands, band_job);
  return frame_count;
}

float speech_level_spread(FrontEndBuffers &buffers) {
  const size_t count = buffers.frame_levels.size();
  if (count < 2) return 0.0f;
  // Ranks a copy, because selection would shuffle frame_levels out of frame order. The second
  // selection can reuse the reordered copy.
  buffers.level_ranks.assign(buffers.frame_levels.begin(), buffers.frame_levels.end());
  const float p99 = select_rank(buffers.level_ranks, percentile_rank(count, 0.99f));
  const float p10 = select_rank(buffers.level_ranks, percentile_rank(count, 0.1f));
  return p99 - p10;
}

}  // namespace velmor
