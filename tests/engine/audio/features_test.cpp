/*
 * Checks the audio front end (input gain, real FFT, log-mel features, per-frame levels and the
 * speech gate) against a slow double precision model and against cases worked out by hand. A test
 * builds a fixture for one FFT size, window, hop and band count, and hands its tables() to the
 * code under test. compute_features writes features and frame_levels into a FrontEndBuffers;
 * speech_level_spread reads the levels from there and speech_gate_open judges the spread. Reusing
 * a buffer replaces its earlier results, so anything to be compared later is copied out or kept in
 * a second buffer.
 */
#include "engine/audio/features.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>

#include "tests/support/audio_fixture.h"

namespace velmor {
namespace {

using testing::make_frontend_fixture;

// Power spectrum of N real values by a direct DFT in double.
std::vector<double> dft_power(const std::vector<float> &x) {
  const size_t N = x.size();
  std::vector<double> p(N / 2 + 1);
  // Real input has a mirrored spectrum, so bins 0 to N / 2 hold all of it.
  for (size_t k = 0; k <= N / 2; ++k) {
    std::complex<double> acc = 0.0;
    // k * m is reduced modulo N while still an integer, because whole turns do not change the
    // factor. With N = 1024, k = 512 and m = 1023 the angle is -pi instead of -1023 pi, which
    // keeps the reference accurate.
    for (size_t m = 0; m < N; ++m)
      acc +=
          double{x[m]} * std::polar(1.0, -2.0 * std::numbers::pi * double(k * m % N) / double(N));
    // std::norm is the squared magnitude, and no 1 / N scaling is applied; real_fft has to follow
    // the same convention.
    p[k] = std::norm(acc);
  }
  return p;
}

TEST(RealFft, MatchesDoubleDft) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int32_t N : {2, 4, 8, 64, 512, 1024}) {
    // The frame is passed raw to both sides, so the window of this fixture must have no influence
    // on the result.
    const auto fx = make_frontend_fixture(N, N, N / 2, 4);
    std::vector<float> frame(N);
    for (float &v : frame) v = dist(rng);
    std::vector<float> work(N), power(N / 2 + 1);
    real_fft(fx.tables(), frame.data(), work.data(), power.data());
    const auto ref = dft_power(frame);
    // Float rounding errors scale with the strongest bins, so a weak bin cannot be held to an
    // error relative to itself. A peak of 100 allows about 1e-3 in each bin.
    const double peak = *std::max_element(ref.begin(), ref.end());
    for (int32_t k = 0; k <= N / 2; ++k)
      EXPECT_NEAR(power[k], ref[k], 1e-5 * peak + 1e-6) << "N=" << N << " k=" << k;
  }
}

TEST(RealFft, PureToneLandsInItsBin) {
  const int32_t N = 512;
  const auto fx = make_frontend_fixture(N, N, 160, 4);
  std::vector<float> frame(N);
  // The product starts in double, so m / N is never an integer division. The tone makes exactly 40
  // turns in 512 samples and therefore does not leak into neighbouring bins.
  for (int32_t m = 0; m < N; ++m) frame[m] = std::cos(2.0 * std::numbers::pi * 40 * m / N);
  std::vector<float> work(N), power(N / 2 + 1);
  real_fft(fx.tables(), frame.data(), work.data(), power.data());
  // A cosine of amplitude 1 on bin 40 has |X| = N/2 there and nothing elsewhere.
  EXPECT_NEAR(power[40], (N / 2.0) * (N / 2.0), 1.0);
  // The peak is 256 * 256 = 65536, so the limit of 1e-3 leaves the other bins less than 2e-8 of
  // it.
  for (int32_t k = 0; k <= N / 2; ++k) {
    if (k == 40) continue;
    EXPECT_LT(power[k], 1e-3) << k;
  }
}

// The features and levels of the front end computed directly in double precision.
struct Reference {
  // Stored frame by frame: band j of frame t is at t * B + j.
  std::vector<double> features;  // normalised
  // One value in dB per frame, taken from the energies before the log and the normalisation.
  std::vector<double> levels;
};

// Works in two passes: the first fills log energies and levels frame by frame, the second
// normalises each band over time, which needs the values of all frames. The gain is an argument,
// so that this model and compute_features are compared at the same gain.
Reference reference_front_end(const testing::FrontEndFixture &fx, const std::vector<float> &x,
                              double gain) {
  const int32_t N = fx.fft_size, W = fx.window_length, H = fx.hop_length, B = fx.mel_bands;
  const int64_t n = static_cast<int64_t>(x.size());
  // Integer division drops the tail: 3761 samples at a hop of 160 give 23 frames.
  const int64_t frames = n / H;
  const BandRange speech = speech_band(fx.tables());
  Reference r;
  r.features.resize(frames * B);
  r.levels.resize(frames);
  for (int64_t t = 0; t < frames; ++t) {
    // Slots that receive no sample stay 0. That covers the padding from W up to N as well as
    // positions before the start or after the end of the input.
    std::vector<float> buf(N, 0.0f);
    for (int32_t i = 0; i < W; ++i) {
      // The window is centred on sample t * H. With W = 400 and H = 160, frame 0 covers samples
      // -200 to 199 and frame 1 covers -40 to 359.
      const int64_t k = t * H - W / 2 + i;
      // The comparison is false for NaN and infinity too, so this one test drops every unusable
      // sample. It looks at the raw sample, before the gain.
      if (k >= 0 && k < n && std::fabs(x[k]) < 65536.0f)
        buf[i] = static_cast<float>(gain * fx.hann_window[i] * x[k]);
    }
    const auto p = dft_power(buf);
    double s = 0.0;
    for (int32_t j = 0; j < B; ++j) {
      double e = 0.0;
      // The filterbank is laid out by bin first: the weight of bin k for band j is at k * B + j.
      for (int32_t k = 0; k <= N / 2; ++k) e += p[k] * fx.mel_filterbank[k * B + j];
      // The added floor keeps the logarithm finite; a band without energy gives about -16.64.
      r.features[t * B + j] = std::log(e + 5.9604645e-8);
      // The level sums the plain energies of the speech bands, first included and end excluded,
      // not their logarithms.
      if (j >= speech.first && j < speech.end) s += e;
    }
    // With no energy at all this is 10 * log10(1e-30) = -300 dB, the value the silence tests
    // expect.
    r.levels[t] = 10.0 * std::log10(s + 1e-30);
  }
  for (int32_t j = 0; j < B; ++j) {
    double mean = 0.0, sq = 0.0;
    for (int64_t t = 0; t < frames; ++t) mean += r.features[t * B + j];
    mean /= frames;
    for (int64_t t = 0; t < frames; ++t) sq += std::pow(r.features[t * B + j] - mean, 2);
    // The divisor is frames - 1, held at 1 or more so that a single frame does not divide by zero.
    // The added 1e-5 makes a constant band come out as 0 / 1e-5 = 0 rather than NaN.
    const double sigma = std::sqrt(sq / std::max<int64_t>(frames - 1, 1)) + 1e-5;
    for (int64_t t = 0; t < frames; ++t)
      r.features[t * B + j] = (r.features[t * B + j] - mean) / sigma;
  }
  return r;
}

// FFT size, window length, hop and band count, in the argument order of make_frontend_fixture.
struct FrontEndCase {
  int32_t N, W, H, B;
};

class FeaturesShape : public ::testing::TestWithParam<FrontEndCase> {};

TEST_P(FeaturesShape, MatchesDoublePrecisionReference) {
  const auto c = GetParam();
  const auto fx = make_frontend_fixture(c.N, c.W, c.H, c.B);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // Noise with a tone burst, plus an odd tail so the last frame runs past the end.
  auto x = testing::tone_burst(c.H * 23 + c.H / 2 + 1, c.H * 5, c.H * 14, 700.0, 0.3);
  for (float &v : x) v += noise(rng);
  ComputePool pool;
  start_compute_pool(pool, 1);
  FrontEndBuffers buf;
  // compute_features takes no gain argument, so agreement with the reference also shows that it
  // applies the gain returned here.
  const float gain = compute_input_gain(fx.tables(), buf, x.data(), x.size());
  const int32_t frames = compute_features(fx.tables(), pool, buf, x.data(), x.size());
  // The tail of H / 2 + 1 samples is shorter than one hop in each of the shapes, so it adds no
  // frame.
  ASSERT_EQ(frames, 23);
  ASSERT_EQ(buf.features.size(), size_t(23) * c.B);
  const auto ref = reference_front_end(fx, x, gain);
  for (int32_t t = 0; t < frames; ++t) {
    EXPECT_NEAR(buf.frame_levels[t], ref.levels[t], 0.01) << t;
    for (int32_t j = 0; j < c.B; ++j)
      EXPECT_NEAR(buf.features[t * c.B + j], ref.features[t * c.B + j], 2e-3) << t << "," << j;
  }
}

// The shapes include a window shorter than the FFT, an odd window of 255 where W / 2 truncates to
// 127, a window as long as the FFT, and an odd hop of 7.
INSTANTIATE_TEST_SUITE_P(Shapes, FeaturesShape,
                         ::testing::Values(FrontEndCase{512, 400, 160, 80},
                                           FrontEndCase{256, 255, 128, 16},
                                           FrontEndCase{1024, 1024, 320, 40},
                                           FrontEndCase{64, 50, 7, 3}),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores, and must
                           // differ; the first shape becomes N512_W400_H160_B80.
                           const FrontEndCase &c = info.param;
                           return "N" + std::to_string(c.N) + "_W" + std::to_string(c.W) + "_H" +
                                  std::to_string(c.H) + "_B" + std::to_string(c.B);
                         });

// In silence each frame has the same log floor, so subtracting the mean leaves exactly 0. The
// levels all sit at -300 dB, and equal levels have no spread to open the gate.
TEST(Features, SilenceGivesFlatFeaturesAndAClosedGate) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  const std::vector<float> x(16000, 0.0f);
  ComputePool pool;
  start_compute_pool(pool, 2);
  FrontEndBuffers buf;
  EXPECT_EQ(compute_input_gain(fx.tables(), buf, x.data(), x.size()), 1.0f);
  ASSERT_EQ(compute_features(fx.tables(), pool, buf, x.data(), x.size()), 100);
  // ASSERT stops at the first wrong value instead of reporting up to 8000 of them.
  for (float v : buf.features) ASSERT_EQ(v, 0.0f);
  for (float level : buf.frame_levels) ASSERT_NEAR(level, -300.0f, 1e-4f);
  EXPECT_EQ(speech_level_spread(buf), 0.0f);
  EXPECT_FALSE(speech_gate_open(speech_level_spread(buf)));
}

TEST(Features, ToneBurstInSilenceOpensTheGate) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  const auto x = testing::tone_burst(32000, 8000, 20000, 1000.0, 0.2);
  ComputePool pool;
  start_compute_pool(pool, 2);
  FrontEndBuffers buf;
  ASSERT_EQ(compute_features(fx.tables(), pool, buf, x.data(), x.size()), 200);
  // The low percentile falls on silent frames near -300 dB and the high one on the tone, hence a
  // spread far above that of real recordings.
  EXPECT_GT(speech_level_spread(buf), 100.0f);
  EXPECT_TRUE(speech_gate_open(speech_level_spread(buf)));
  // Steady noise of one level everywhere stays below the gate.
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> hiss(32000);
  for (float &v : hiss) v = noise(rng);
  // The same buffer is used again, so the spread below must come from the hiss alone and not from
  // the tone's levels.
  compute_features(fx.tables(), pool, buf, hiss.data(), hiss.size());
  EXPECT_FALSE(speech_gate_open(speech_level_spread(buf)));
}

TEST(Features, EspeakSpeechOpensTheGate) {
  if (!testing::espeak_available()) GTEST_SKIP() << "espeak-ng is not installed";
  // The process id keeps test processes running side by side from overwriting each other's file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velmor_speech_" + std::to_string(getpid()) + ".wav"))
                               .string();
  ASSERT_TRUE(testing::espeak_to_wav("The quick brown fox jumps over the lazy dog.", path));
  const auto x = testing::read_wav_16k_mono(path);
  // Removed before x is checked, so a failed check on it leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(x.has_value());
  ASSERT_GT(x->size(), 16000u);
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  ComputePool pool;
  start_compute_pool(pool, 4);
  FrontEndBuffers buf;
  ASSERT_GT(compute_features(fx.tables(), pool, buf, x->data(), x->size()), 100);
  EXPECT_TRUE(speech_gate_open(speech_level_spread(buf))) << speech_level_spread(buf);
  for (float v : buf.features) ASSERT_TRUE(std::isfinite(v));
}

TEST(Features, ShortInputs) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  ComputePool pool;
  start_compute_pool(pool, 1);
  FrontEndBuffers buf;
  const auto loud = testing::tone_burst(400, 0, 400, 440.0, 0.5);
  // Fewer samples than one hop: no frame, nothing to decode.
  EXPECT_EQ(compute_features(fx.tables(), pool, buf, loud.data(), 159), 0);
  EXPECT_TRUE(buf.features.empty());
  EXPECT_EQ(speech_level_spread(buf), 0.0f);
  // A null pointer is accepted when the count is 0: the answer is no frames, not an error.
  EXPECT_EQ(compute_features(fx.tables(), pool, buf, nullptr, 0), 0);
  // 2H - 1 samples: one frame but no gain block, so the gain stays 1.
  EXPECT_EQ(compute_input_gain(fx.tables(), buf, loud.data(), 319), 1.0f);
  EXPECT_EQ(compute_features(fx.tables(), pool, buf, loud.data(), 319), 1);
  // One frame normalises to 0 (sigma is the floor alone).
  for (float v : buf.features) EXPECT_EQ(v, 0.0f);
  // Two frames: both percentiles are rank 0, so the spread is 0.
  EXPECT_EQ(compute_features(fx.tables(), pool, buf, loud.data(), 320), 2);
  // With m = 1 the ranks are floor(0.99) = 0 and floor(0.1) = 0, so a level is subtracted from
  // itself.
  EXPECT_EQ(speech_level_spread(buf), 0.0f);
}

TEST(Features, FrameZeroIsCentredOnSampleZero) {
  // W = 8, H = 4: frame 0 covers samples -4..3, frame 1 covers 0..7. An impulse at
  // sample 2 sits at window position 6 of frame 0 and 2 of frame 1; one at sample 4
  // is outside frame 0.
  auto fx = make_frontend_fixture(64, 8, 4, 1);
  // One band of weight 1 over bins 1..13, 250 Hz to 3500 Hz: the whole speech band.
  std::fill(fx.mel_filterbank.begin(), fx.mel_filterbank.end(), 0.0f);
  for (int k = 1; k < 14; ++k) fx.mel_filterbank[k] = 1.0f;
  // The band ranges are derived from the weights, so they have to be rescanned after the weights
  // were edited.
  testing::rescan_band_ranges(fx);
  // Only speech bands feed frame_levels. If this band did not qualify, the levels would stay at
  // -300 dB whatever the input, and the checks below would mean nothing.
  ASSERT_EQ(speech_band(fx.tables()).end, 1);
  ComputePool pool;
  start_compute_pool(pool, 1);
  FrontEndBuffers buf;
  std::vector<float> x(12, 0.0f);
  x[2] = 1.0f;
  ASSERT_EQ(compute_features(fx.tables(), pool, buf, x.data(), x.size()), 3);
  // A copy, because the next compute_features call overwrites the buffer.
  std::vector<float> with_two = buf.frame_levels;
  x[2] = 0.0f;
  x[4] = 1.0f;
  compute_features(fx.tables(), pool, buf, x.data(), x.size());
  EXPECT_GT(with_two[0], -300.0f);
  EXPECT_NEAR(buf.frame_levels[0], -300.0f, 1e-3f);
}

TEST(Features, BadSamplesCountAsSilence) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  ComputePool pool;
  start_compute_pool(pool, 1);
  auto clean = testing::tone_burst(8000, 1000, 6000, 500.0, 0.3);
  auto dirty = clean;
  // -65536 lies exactly on the limit and counts as bad: a usable magnitude is strictly below
  // 65536.
  const float bad[] = {70000.0f, -65536.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < std::size(bad); ++i) {
    // Positions 500, 1800, 3100, 4400 and 5700, all inside the 8000 samples.
    const size_t at = 500 + 1300 * i;
    dirty[at] = bad[i];
    clean[at] = 0.0f;
  }
  FrontEndBuffers a, b;
  EXPECT_EQ(compute_input_gain(fx.tables(), a, dirty.data(), dirty.size()),
            compute_input_gain(fx.tables(), b, clean.data(), clean.size()));
  ASSERT_EQ(compute_features(fx.tables(), pool, a, dirty.data(), dirty.size()), 50);
  ASSERT_EQ(compute_features(fx.tables(), pool, b, clean.data(), clean.size()), 50);
  // Exact equality is intended: a bad sample has to act as a plain 0. A NaN on either side would
  // fail here as well, since NaN never equals itself.
  EXPECT_EQ(a.features, b.features);
  EXPECT_EQ(a.frame_levels, b.frame_levels);
  for (float v : a.features) ASSERT_TRUE(std::isfinite(v));
  // An input made only of unusable samples is silence.
  std::vector<float> all_bad(4000, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(compute_input_gain(fx.tables(), a, all_bad.data(), all_bad.size()), 1.0f);
  compute_features(fx.tables(), pool, a, all_bad.data(), all_bad.size());
  for (float v : a.features) ASSERT_EQ(v, 0.0f);
}

TEST(Features, GainTakesThe99thPercentileBlock) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  FrontEndBuffers buf;
  // 101 blocks of 320 samples, block b at constant magnitude 0.01 (b + 1), shuffled:
  // rank floor(100 * 0.99) = 99 is magnitude 1.0, so the gain is 0.1.
  std::vector<int> order(101);
  for (int i = 0; i < 101; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<float> x;
  // The sign alternates between blocks. The one at rank 99 is b = 99, filled with -1.0, so a level
  // that kept the sign would miss the expected gain.
  for (int b : order) x.insert(x.end(), 320, (b % 2 ? -0.01f : 0.01f) * (b + 1));
  x.insert(x.end(), 319, 5.0f);  // a partial block does not count
  EXPECT_FLOAT_EQ(compute_input_gain(fx.tables(), buf, x.data(), x.size()), 0.1f);
  // Quiet input below 1e-6 keeps the gain at 1.
  std::vector<float> faint(3200, 5e-7f);
  // Without this lower limit the gain would be 0.1 / 5e-7 = 200000, blowing up mere noise.
  EXPECT_EQ(compute_input_gain(fx.tables(), buf, faint.data(), faint.size()), 1.0f);
  std::vector<float> half(3200, 0.5f);
  // All ten blocks have magnitude 0.5, so the gain is 0.1 / 0.5 = 0.2.
  EXPECT_FLOAT_EQ(compute_input_gain(fx.tables(), buf, half.data(), half.size()), 0.2f);
}

TEST(Features, LevelSpreadUsesThe10thAnd99thPercentiles) {
  FrontEndBuffers buf;
  buf.frame_levels.resize(100);
  for (int i = 0; i < 100; ++i) buf.frame_levels[i] = static_cast<float>(i);
  std::shuffle(buf.frame_levels.begin(), buf.frame_levels.end(), std::mt19937(2));
  const auto kept = buf.frame_levels;
  // m = 99: ranks floor(98.01) = 98 and floor(9.9) = 9.
  EXPECT_EQ(speech_level_spread(buf), 89.0f);
  EXPECT_EQ(buf.frame_levels, kept);  // selection works on a copy
  buf.frame_levels = {-300.0f};
  EXPECT_EQ(speech_level_spread(buf), 0.0f);
  // NaN levels (from a broken filterbank) order below every number and never crash.
  buf.frame_levels = {1.0f, std::nanf(""), 3.0f, std::nanf(""), 10.0f};
  // In order the levels are NaN, NaN, 1, 3, 10. With m = 4 the ranks are 3 and 0, giving 3 - NaN =
  // NaN, and the gate has to stay closed on that.
  EXPECT_TRUE(std::isnan(speech_level_spread(buf)));
  EXPECT_FALSE(speech_gate_open(speech_level_spread(buf)));
}

TEST(Features, SpeechBandForA512PointFft) {
  auto fx = make_frontend_fixture(512, 400, 160, 3);
  // Bin width 31.25 Hz: bins 8..20 (250 Hz to 656.25 Hz) qualify, bins 7..20 do not;
  // a band without weights never does.
  fx.mel_band_ranges = {{7, 21}, {8, 21}, {257, 257}};
  // Ranges exclude their end, and {257, 257} is empty because the last bin is 256. Only the middle
  // band remains, so the result is 1 to 2.
  EXPECT_EQ(speech_band(fx.tables()).first, 1);
  EXPECT_EQ(speech_band(fx.tables()).end, 2);
  fx.mel_band_ranges = {{8, 21}, {30, 113}, {40, 112}};  // 112 * 31.25 = 3500 qualifies, 113 not
  EXPECT_EQ(speech_band(fx.tables()).first, 0);
  EXPECT_EQ(speech_band(fx.tables()).end, 3);
  // Bins 0 to 4 lie below 250 Hz and bin 120 is already at 3750 Hz. When no band qualifies, first
  // equals end; the test does not fix their common value.
  fx.mel_band_ranges = {{0, 5}, {120, 140}, {257, 257}};
  EXPECT_EQ(speech_band(fx.tables()).first, speech_band(fx.tables()).end);
}

TEST(Features, UnusableTablesAreRefused) {
  ComputePool pool;
  start_compute_pool(pool, 1);
  FrontEndBuffers buf;
  const std::vector<float> x(1000, 0.0f);
  // One way to spoil a good fixture. The lambdas capture nothing, so they convert to this plain
  // function pointer.
  struct Break {
    const char *what;
    void (*apply)(testing::FrontEndFixture &);
  };
  // An FFT of 512 has 257 bins, so 257 is the largest valid band end and 258 is one too many.
  const Break breaks[] = {
      {"fft not a power of two", [](auto &f) { f.fft_size = 384; }},
      {"fft too large", [](auto &f) { f.fft_size = 2048; }},
      {"window longer than fft", [](auto &f) { f.window_length = 513; }},
      {"zero hop", [](auto &f) { f.hop_length = 0; }},
      {"band range past the spectrum", [](auto &f) { f.mel_band_ranges[0].end = 258; }},
      {"reversed band range",
       [](auto &f) {
         f.mel_band_ranges[0] = {9, 3};
       }},
      {"bit reversal out of range", [](auto &f) { f.fft_bit_reverse[3] = 256; }},
      {"short filterbank", [](auto &f) { f.mel_filterbank.pop_back(); }},
  };
  for (const auto &b : breaks) {
    // A new fixture for each case, so that one damage cannot hide behind the previous one.
    auto fx = make_frontend_fixture(512, 400, 160, 8);
    b.apply(fx);
    EXPECT_EQ(compute_features(fx.tables(), pool, buf, x.data(), x.size()), -1) << b.what;
  }
  auto fx = make_frontend_fixture(512, 400, 160, 8);
  // The tables are good here; a negative count alone is refused, while a count of 0 is not.
  EXPECT_EQ(compute_features(fx.tables(), pool, buf, x.data(), -1), -1);
}

TEST(FeaturesThreaded, PoolSplitGivesTheSameBits) {
  const auto fx = make_frontend_fixture(512, 400, 160, 80);
  auto x = testing::tone_burst(48000, 4000, 30000, 300.0, 0.4);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float &v : x) v += noise(rng);
  ComputePool one, four;
  start_compute_pool(one, 1);
  start_compute_pool(four, 4);
  FrontEndBuffers a, b;
  ASSERT_EQ(compute_features(fx.tables(), one, a, x.data(), x.size()), 300);
  ASSERT_EQ(compute_features(fx.tables(), four, b, x.data(), x.size()), 300);
  // No tolerance: the result may not depend on how frames are shared out. A float sum whose order
  // changed with the number of workers could already differ in the last bit.
  EXPECT_EQ(a.features, b.features);
  EXPECT_EQ(a.frame_levels, b.frame_levels);
}

}  // namespace
}  // namespace velmor
