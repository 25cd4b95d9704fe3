#include "pipeline/audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace brenvik {
namespace {

std::vector<float> tone(double hz, uint32_t rate, size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// RMS of the middle, away from the ramps that the silence around the call causes (they
// span the filter's length: a whole second at a prime rate).
double middle_rms(const std::vector<float> &x) {
  const size_t from = x.size() * 3 / 10, to = x.size() * 7 / 10;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Resample, OutputLengths) {
  struct Case {
    uint32_t rate;
    size_t in, out;
  };
  const Case cases[] = {
      {48000, 48000, 16000}, {44100, 44100, 16000}, {44100, 441, 160}, {44100, 1, 1},
      {8000, 1000, 2000},    {8000, 1, 2},          {22050, 1024, 744}, {96000, 1025, 171},
      {11025, 5000, 7257},   {44101, 3000, 1089},  // a prime rate
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.in) + " samples");
    auto out = resample_to_16k(std::vector<float>(c.in, 0.1f), c.rate);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->size(), c.out);
  }
}

TEST(Resample, SixteenKilohertzAndEmptyInputPassUnchanged) {
  const std::vector<float> x = {0.5f, -0.25f, 3.0f};
  EXPECT_EQ(resample_to_16k(x, 16000).value(), x);
  for (uint32_t rate : {0u, 1u, 8000u, 44100u, 48000u})
    EXPECT_TRUE(resample_to_16k({}, rate).value().empty()) << rate;
}

TEST(Resample, RateZeroIsRefused) {
  auto out = resample_to_16k(std::vector<float>{1.0f}, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(),
            "Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000");
}

TEST(Resample, ConstantStaysConstantAwayFromTheEdges) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 44101u}) {
    SCOPED_TRACE(rate);
    auto out = resample_to_16k(std::vector<float>(4 * size_t{rate}, 0.5f), rate).value();
    for (size_t i = out.size() * 3 / 10; i < out.size() * 7 / 10; ++i)
      ASSERT_NEAR(out[i], 0.5f, 1e-3f) << i;
  }
}

TEST(Resample, PassBandToneKeepsItsLevelAndPhase) {
  // At 96 kHz the output block is odd (43 frames), so the whole-frame delay leaves half
  // a frame of lag: level only.
  for (uint32_t rate : {8000u, 44100u, 48000u, 44101u, 96000u}) {
    SCOPED_TRACE(rate);
    auto out = resample_to_16k(tone(1000, rate, 4 * size_t{rate}), rate).value();
    const auto want = tone(1000, 16000, 64000);
    ASSERT_EQ(out.size(), want.size());
    EXPECT_NEAR(middle_rms(out), 0.5 / std::sqrt(2.0), 0.005);
    // The delay is taken off: the output lines up with the tone itself.
    if (rate == 96000) continue;
    for (size_t i = 20000; i < 44000; ++i) ASSERT_NEAR(out[i], want[i], 0.02f) << i;
  }
}

TEST(Resample, StopBandIsSuppressed) {
  // Frequencies above 8 kHz cannot be represented at 16 kHz and must not fold back.
  struct Case {
    uint32_t rate;
    double hz;
  };
  for (const Case c : {Case{48000, 10000}, Case{48000, 15000}, Case{44100, 9000}, Case{44100, 20000},
                       Case{96000, 12000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz input, tone " + std::to_string(c.hz));
    auto out = resample_to_16k(tone(c.hz, c.rate, 2 * size_t{c.rate}), c.rate).value();
    const double db = 20.0 * std::log10(middle_rms(out) / (0.5 / std::sqrt(2.0)));
    EXPECT_LT(db, -60.0);
  }
}

}  // namespace
}  // namespace brenvik
