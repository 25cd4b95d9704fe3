/*
 * Fills a bare model with window, FFT and mel sizes, lets build_frontend_tables derive the lookup
 * tables, and compares them with values worked out by hand. One case is a small general setup, the
 * other the smallest transform.
 */
#include "engine/format/frontend_tables.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/model/engine_model.h"

namespace velmor {
namespace {

TEST(FrontendTables, WindowBitReversalTwiddlesAndBandRanges) {
  EngineModel m;
  m.window_length = 5;
  m.fft_size = 8;
  m.mel_bands = 3;
  // [5 bins, 3 bands]: band 0 on bins 1..2, band 1 on bins 2..4 with a gap, band 2 empty.
  m.mel_filterbank = {0, 0,   0,  //
                      1, 0,   0,  //
                      1, 0.5, 0,  //
                      0, 0,   0,  //
                      0, 0.5, 0};
  // The 8-point transform gets a 4-entry bit reversal, since it runs at half size, and 5 twiddles
  // (8 / 2 + 1).
  build_frontend_tables(m);
  ASSERT_EQ(m.hann_window.size(), 5u);
  EXPECT_EQ(m.hann_window[0], 0.0f);
  EXPECT_FLOAT_EQ(m.hann_window[1], 0.5f);
  EXPECT_FLOAT_EQ(m.hann_window[2], 1.0f);
  EXPECT_NEAR(m.hann_window[4], 0.0f, 1e-7f);
  EXPECT_EQ(m.fft_bit_reverse, (std::vector<int32_t>{0, 2, 1, 3}));
  ASSERT_EQ(m.fft_twiddle_cos.size(), 5u);
  EXPECT_FLOAT_EQ(m.fft_twiddle_cos[0], 1.0f);
  EXPECT_FLOAT_EQ(m.fft_twiddle_sin[2], -1.0f);
  EXPECT_FLOAT_EQ(m.fft_twiddle_cos[4], -1.0f);
  EXPECT_FLOAT_EQ(m.fft_twiddle_sin[1], static_cast<float>(std::sin(-2 * M_PI / 8)));
  ASSERT_EQ(m.mel_band_ranges.size(), 3u);
  EXPECT_EQ(m.mel_band_ranges[0].first, 1);
  EXPECT_EQ(m.mel_band_ranges[0].end, 3);
  EXPECT_EQ(m.mel_band_ranges[1].first, 2);
  // Ranges are half-open and keep the zero at bin 3 inside; an empty band starts and ends at the
  // bin count, 5.
  EXPECT_EQ(m.mel_band_ranges[1].end, 5);
  EXPECT_EQ(m.mel_band_ranges[2].first, 5);
  EXPECT_EQ(m.mel_band_ranges[2].end, 5);
}

TEST(FrontendTables, TwoPointFft) {
  EngineModel m;
  m.window_length = 2;
  m.fft_size = 2;
  m.mel_bands = 1;
  m.mel_filterbank = {1, 1};
  build_frontend_tables(m);
  EXPECT_EQ(m.fft_bit_reverse, (std::vector<int32_t>{0}));
  EXPECT_EQ(m.hann_window, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(m.mel_band_ranges[0].first, 0);
  EXPECT_EQ(m.mel_band_ranges[0].end, 2);
}

}  // namespace
}  // namespace velmor
