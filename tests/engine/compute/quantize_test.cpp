#include "engine/compute/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/format/speech_model.h"
#include "tests/support/quant_fixture.h"

namespace velmor {
namespace {

using testing::make_quant_model;
using testing::random_floats;
using testing::reference_quantize;

// Inverse rotation of a wanted rotated group: the normalised transform is its own
// inverse, so quantising the result sees (up to rounding) the wanted values.
std::vector<float> unrotate(std::vector<float> v) {
  testing::reference_fwht(v);
  for (float &e : v) e *= 1.0f / std::sqrt(static_cast<float>(v.size()));
  return v;
}

TEST(RoundToCode, HalvesAwayFromZeroAndSaturates) {
  struct Case {
    float x;
    int8_t code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{2.5f, 3},      {-2.5f, -3},   {0.49999997f, 0}, {-0.49999997f, 0},
                        {0.5f, 1},      {-0.5f, -1},   {1.4999999f, 1},  {126.5f, 127},
                        {127.49f, 127}, {127.6f, 127}, {-300.0f, -127},  {1e30f, 127},
                        {inf, 127},     {-inf, -127},  {nan, 0},         {-0.0f, 0}};
  for (const Case &c : cases) EXPECT_EQ(round_to_code(c.x), c.code) << c.x;
}

// Codes of the single-row record against the scalar reference, for row lengths that
// fill, pad and span groups, in both layout classes.
TEST(QuantizeActivationRow, MatchesReferenceInEveryLayout) {
  auto model = make_quant_model(1);
  for (int32_t n : {1, 5, 128, 200, 512, 1000}) {
    const std::vector<float> x = random_floats(n, 100 + n, 3.0f);
    const testing::ReferenceRow ref = reference_quantize(x.data(), n, 128);
    for (int32_t w : {1, 2, 3, 4, 5}) {
      const int32_t G = quantize_activation_row(compute_context(*model), x.data(), n, w);
      ASSERT_EQ(G, (n + 127) / 128);
      ASSERT_EQ(model->act_codes.size(), size_t(G) * 128);
      const int32_t cpb = activation_cpb(w);
      for (int32_t g = 0; g < G; ++g) {
        EXPECT_EQ(model->act_scales[g], ref.scales[g]) << "n " << n << " g " << g;
        for (int32_t j = 0; j < 128; ++j)
          ASSERT_EQ(model->act_codes[g * 128 + activation_position(j, 128, cpb)],
                    ref.codes[g * 128 + j])
              << "n " << n << " w " << w << " g " << g << " j " << j;
      }
    }
  }
}

TEST(QuantizeActivationRow, LanePositionsOfEachClass) {
  // Rotated values 0, 1, ..., 126, 127 quantise to themselves (scale ~1), so every code
  // names the element it came from.
  std::vector<float> wanted(128);
  for (int j = 0; j < 128; ++j) wanted[j] = static_cast<float>(j);
  const std::vector<float> x = unrotate(wanted);
  auto model = make_quant_model(1);
  struct Case {
    int32_t w;
    int32_t element;
    int32_t position;
  };
  const Case cases[] = {{4, 5, 66}, {2, 5, 33}, {5, 5, 33}, {1, 5, 66},    {3, 5, 66},
                        {4, 0, 0},  {4, 1, 64}, {2, 3, 96}, {2, 127, 127}, {4, 127, 127}};
  for (const Case &c : cases) {
    ASSERT_EQ(quantize_activation_row(compute_context(*model), x.data(), 128, c.w), 1);
    EXPECT_EQ(model->act_codes[c.position], c.element) << "w " << c.w;
  }
}

TEST(QuantizeActivationRow, ZeroPaddingAndZeroGroups) {
  auto model = make_quant_model(1);
  // n = 200: the second group is x[128 .. 200) then 56 zeros; here x is zero past 128,
  // so the second group is all zeros: scale 1 and codes 0.
  std::vector<float> x(200, 0.0f);
  x[3] = 1.0f;
  ASSERT_EQ(quantize_activation_row(compute_context(*model), x.data(), 200, 4), 2);
  EXPECT_EQ(model->act_scales[1], 1.0f);
  for (int j = 128; j < 256; ++j) EXPECT_EQ(model->act_codes[j], 0);
  // A unit impulse rotates to a flat group of +-1/sqrt(128): every code is +-127.
  for (int j = 0; j < 128; ++j) EXPECT_EQ(std::abs(model->act_codes[j]), 127);
  EXPECT_FLOAT_EQ(model->act_scales[0], (1.0f / std::sqrt(128.0f)) * 0.007874016f);
}

TEST(QuantizeActivationRow, LargestMagnitudeBecomes127AndHalvesRoundAway) {
  // Rotated values with maximum 127 (scale ~1) and entries at +-2.5 of a code step: the
  // scale is 127 x 0.007874016 = 1.0000000 in f32, so 2.5 and -2.5 stay exact halves.
  std::vector<float> wanted(128, 0.0f);
  wanted[7] = -127.0f;
  wanted[8] = 64.0f;
  wanted[9] = 32.0f;
  auto model = make_quant_model(1);
  const std::vector<float> x = unrotate(wanted);
  ASSERT_EQ(quantize_activation_row(compute_context(*model), x.data(), 128, 4), 1);
  EXPECT_EQ(model->act_codes[activation_position(7, 128, 2)], -127);
  EXPECT_EQ(model->act_codes[activation_position(8, 128, 2)], 64);
  EXPECT_EQ(model->act_codes[activation_position(9, 128, 2)], 32);
  EXPECT_EQ(127.0f * 0.007874016f, 1.0f);
  EXPECT_EQ(round_to_code(2.5f * (1.0f / (127.0f * 0.007874016f))), 3);
}

TEST(QuantizeActivationRow, NonFiniteInputsGiveDefinedCodes) {
  auto model = make_quant_model(1);
  std::vector<float> x = random_floats(256, 7);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  x[200] = std::numeric_limits<float>::infinity();
  ASSERT_EQ(quantize_activation_row(compute_context(*model), x.data(), 256, 4), 2);
  for (int8_t c : model->act_codes) EXPECT_GE(c, -127);
  // An infinite maximum gives an infinite scale: every finite value quantises to 0.
  EXPECT_TRUE(std::isinf(model->act_scales[1]));
}

TEST(QuantizeActivationRow, RejectsUnusableInput) {
  auto model = make_quant_model(1);
  const std::vector<float> x(16, 1.0f);
  EXPECT_EQ(quantize_activation_row(compute_context(*model), x.data(), 0, 4), 0);
  EXPECT_TRUE(model->act_codes.empty());
  model->quant_block = 100;  // not a power of two
  EXPECT_EQ(quantize_activation_row(compute_context(*model), x.data(), 16, 4), 0);
  EXPECT_EQ(quantize_activation_rows(compute_context(*model), x.data(), 16, 1), 0);
}

// The batched record holds the same codes in natural order, whatever the pool split.
TEST(ThreadedQuantizeActivationRows, NaturalOrderMatchesReference) {
  auto model = make_quant_model(4);
  for (int32_t rows : {1, 3, 7, 750}) {
    const int32_t n = 200;
    const std::vector<float> x = random_floats(size_t(rows) * n, rows, 2.0f);
    const int32_t G = quantize_activation_rows(compute_context(*model), x.data(), n, rows);
    ASSERT_EQ(G, 2);
    ASSERT_EQ(model->batch_codes.size(), size_t(rows) * G * 128);
    for (int32_t k = 0; k < rows; ++k) {
      const testing::ReferenceRow ref = reference_quantize(x.data() + size_t(k) * n, n, 128);
      for (int32_t g = 0; g < G; ++g) {
        ASSERT_EQ(model->batch_scales[k * G + g], ref.scales[g]);
        for (int32_t j = 0; j < 128; ++j)
          ASSERT_EQ(model->batch_codes[(size_t(k) * G + g) * 128 + j], ref.codes[g * 128 + j])
              << "row " << k;
      }
    }
  }
}

// unpack_codes_i8 against the packing rules read bit by bit, for every width.
TEST(UnpackCodes, EveryWidthMatchesBitReference) {
  auto model = make_quant_model(1);
  for (int32_t w : {1, 2, 3, 4, 5}) {
    auto t = testing::make_quant_tensor(2, 384, w, 40 + w);
    std::vector<int8_t> out(2 * 3 * 128);
    unpack_codes_i8(*model, t->view.data, out.data(), 6, 128, w);
    const int64_t bytes = group_code_bytes(w, 128);
    for (int32_t g = 0; g < 6; ++g)
      for (int32_t j = 0; j < 128; ++j) {
        const uint32_t code = testing::reference_code(t->view.data + g * bytes, j, w);
        ASSERT_EQ(out[g * 128 + j], testing::reference_level(*model, w, code))
            << "w " << w << " g " << g << " j " << j;
      }
  }
}

TEST(UnpackCodes, WidthZeroReadsAsFourBitsAndUnknownWidthsGiveZeros) {
  auto model = make_quant_model(1);
  auto t = testing::make_quant_tensor(1, 256, 4, 9);
  std::vector<int8_t> four(256), zero(256), bad(256, 5);
  unpack_codes_i8(*model, t->view.data, four.data(), 2, 128, 4);
  unpack_codes_i8(*model, t->view.data, zero.data(), 2, 128, 0);
  EXPECT_EQ(zero, four);
  unpack_codes_i8(*model, t->view.data, bad.data(), 2, 128, 9);
  EXPECT_EQ(bad, std::vector<int8_t>(256, 0));
}

TEST(UnpackCodes, ThreeBitCodesStraddleBytes) {
  auto model = make_quant_model(1);
  // Code 2 occupies bits 6..8: bits 6 and 7 of byte 0 and bit 0 of byte 1. Code 5 takes
  // bit 7 of byte 1 and bits 0, 1 of byte 2.
  std::vector<uint8_t> group(48, 0);
  group[0] = 0b1100'0000;  // code 2 low bits = 0b11
  group[1] = 0b1000'0001;  // code 2 high bit = 1 -> 7; code 5 low bit = 1
  group[2] = 0b0000'0010;  // code 5 = 1 | (0 << 1) | (1 << 2) = 5
  std::vector<int8_t> out(128);
  unpack_codes_i8(*model, group.data(), out.data(), 1, 128, 3);
  EXPECT_EQ(out[2], model->codebook_i8[1][7]);
  EXPECT_EQ(out[5], model->codebook_i8[1][5]);
  EXPECT_EQ(out[0], model->codebook_i8[1][0]);
  EXPECT_EQ(out[3], model->codebook_i8[1][0]);
}

TEST(RelayoutActivationCodes, MovesEachElementBetweenClasses) {
  std::vector<int8_t> natural(256), two(256), four(256), back(256);
  for (int j = 0; j < 256; ++j) natural[j] = static_cast<int8_t>(j % 200 - 100);
  for (int g = 0; g < 2; ++g)
    for (int j = 0; j < 128; ++j)
      two[g * 128 + activation_position(j, 128, 2)] = natural[g * 128 + j];
  relayout_activation_codes(two.data(), four.data(), 2, 128, 2, 4);
  for (int g = 0; g < 2; ++g)
    for (int j = 0; j < 128; ++j)
      ASSERT_EQ(four[g * 128 + activation_position(j, 128, 4)], natural[g * 128 + j]);
  relayout_activation_codes(four.data(), back.data(), 2, 128, 4, 2);
  EXPECT_EQ(back, two);
}

}  // namespace
}  // namespace velmor
