/*
 * Compares the math of a layer with references: a four-lane exponential, RMS normalisation, rotary
 * position angles and the linear product over quantised weights. Where the sequence of float
 * operations is fixed, results must match bit for bit; elsewhere tolerances scale with the value
 * or the number of steps. The rotary tests depend on call order, because a call for the next
 * position starts from the row the call before saved in the model. One linear test repeats its
 * products on each available kernel path.
 */
#include "engine/compute/layer_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/format/speech_model.h"
#include "tests/support/qelt_writer.h"
#include "tests/support/quant_fixture.h"

namespace velmor {
namespace {

using testing::available_kernel_paths;
using testing::KernelPath;
using testing::make_quant_model;
using testing::make_quant_tensor;
using testing::random_floats;
using testing::reference_quantize;
using testing::ScopedKernelPath;

// ---- vector_exp ----

TEST(VectorExp, CloseToExpfOverTheNormalRange) {
  // Every 1/64 step from -87 to 88 (the results stay normal floats): within 2 ulp.
  for (float t = -87.0f; t <= 88.0f; t += 1.0f / 64) {
    // A step of 1/64 is exact in binary, so t reaches 88 without rounding: 175 * 64 + 1 = 11201
    // samples.
    const float e = vector_exp_lane(t), ref = std::exp(t);
    ASSERT_NEAR(e, ref, 2.5e-7f * ref) << t;
  }
  EXPECT_EQ(vector_exp_lane(0.0f), 1.0f);
}

// The steps are fixed (clamp, round to the nearest multiple of ln 2, two-part
// reduction, a degree-5 polynomial, a bit-built power of two), so the bits are too:
// input and output bits computed step by step in exact arithmetic by
// tools/vector_exp_reference.py.
TEST(VectorExp, ExactBitsOfAnIndependentReference) {
  struct Case {
    uint32_t input;
    uint32_t output;
  };
  // Clamping shows in the pairs: 88.37626 and 100.0 share the output 0x7F3504A4. At -88.0 the
  // nearest multiple of ln 2 is -127, whose power of two is built as 0, while -87.0 still gives a
  // normal float.
  const Case cases[] = {
      {0x00000000u, 0x3F800000u},  // 0.0
      {0x3F800000u, 0x402DF854u},  // 1.0
      {0xBF800000u, 0x3EBC5AB2u},  // -1.0
      {0x3F000000u, 0x3FD3094Cu},  // 0.5
      {0xBF000000u, 0x3F1B4598u},  // -0.5
      {0x3DCCCCCDu, 0x3F8D763Eu},  // 0.1
      {0xBDCCCCCDu, 0x3F67A36Du},  // -0.1
      {0x3A83126Fu, 0x3F8020C9u},  // 0.001
      {0x3F317218u, 0x40000000u},  // 0.6931472
      {0xBF317218u, 0x3F000000u},  // -0.6931472
      {0x40200000u, 0x4142EB7Fu},  // 2.5
      {0xC0533333u, 0x3D1712CEu},  // -3.3
      {0x41200000u, 0x46AC14EEu},  // 10.0
      {0xC1200000u, 0x383E6BCEu},  // -10.0
      {0x418A0000u, 0x4BECA14Bu},  // 17.25
      {0xC18A0000u, 0x330A7A4Fu},  // -17.25
      {0x42280000u, 0x5DC1192Bu},  // 42.0
      {0x424A0000u, 0x63E7B299u},  // 50.5
      {0xC2708000u, 0x14190F8Eu},  // -60.125
      {0xC2AE0000u, 0x00B33687u},  // -87.0
      {0x42AF0000u, 0x7E96BAB3u},  // 87.5
      {0x42B00000u, 0x7EF882B7u},  // 88.0
      {0xC2B00000u, 0x00000000u},  // -88.0
      {0x42B0C0A5u, 0x7F3504A4u},  // 88.37626
      {0xC2B0C0A5u, 0x00000000u},  // -88.37626
      {0x42C80000u, 0x7F3504A4u},  // 100.0
      {0xC2C80000u, 0x00000000u},  // -100.0
  };
  for (const Case &c : cases) {
    const float t = std::bit_cast<float>(c.input);
    // Comparing bits also tells +0 from -0, which a float comparison would not.
    EXPECT_EQ(std::bit_cast<uint32_t>(vector_exp_lane(t)), c.output) << t;
    const std::array<float, 4> lanes = vector_exp({t, t, t, t});
    EXPECT_EQ(std::bit_cast<uint32_t>(lanes[3]), c.output) << t;
  }
}

TEST(VectorExp, ClampsAndSpecialValues) {
  // At the upper clamp, 88.37626 / ln 2 is just under 127.5 and rounds to 127, the largest
  // exponent a float has, so the result of about 2.4e38 stays finite.
  const float top = vector_exp_lane(88.37626f), bottom = vector_exp_lane(-88.37626f);
  EXPECT_TRUE(std::isfinite(top));
  EXPECT_NEAR(top, std::exp(88.37626f), 1e-6f * top);
  for (float t : {88.5f, 100.0f, 1e30f, std::numeric_limits<float>::infinity()})
    EXPECT_EQ(vector_exp_lane(t), top) << t;
  for (float t : {-88.5f, -100.0f, -1e30f, -std::numeric_limits<float>::infinity()})
    EXPECT_EQ(vector_exp_lane(t), bottom) << t;
  // Below the clamp the bit-built power of two is 2^-127 built as +0: the result is a
  // tiny non-negative value, never negative or NaN.
  EXPECT_GE(bottom, 0.0f);
  EXPECT_LT(bottom, 1e-37f);
  // NaN has to pass through the clamp; a comparison that picks a bound for NaN would turn it into
  // an ordinary number.
  EXPECT_TRUE(std::isnan(vector_exp_lane(std::numeric_limits<float>::quiet_NaN())));
}

TEST(VectorExp, FourLanesEqualTheLaneFunction) {
  // Each lane has a different value, so swapped lanes would show.
  const std::array<float, 4> t = {-3.25f, 0.0f, 1.0f, 40.5f};
  const std::array<float, 4> e = vector_exp(t);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i], vector_exp_lane(t[i]));
}

// ---- rms_norm_row ----

std::vector<uint8_t> fp16_bytes(const std::vector<float> &w) {
  // Weights are 16-bit halves, two bytes each; handing them over as bytes lets a test place them
  // at an odd address.
  std::vector<uint8_t> out(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t h = testing::float_to_half(w[i]);
    std::memcpy(out.data() + 2 * i, &h, 2);
  }
  return out;
}

TEST(RmsNormRow, Cases) {
  const std::vector<float> x = random_floats(96, 3, 4.0f);
  double s = 0;
  for (float v : x) s += double(v) * v;
  // The expected scale, in double: r = 1 / sqrt(mean(x^2) + 1e-6). An output is then x * r * (1 +
  // w).
  const double r = 1.0 / std::sqrt(s / 96 + 1e-6);

  std::vector<float> y(96);
  // w = 0: plain RMS normalisation with epsilon 1e-6.
  rms_norm_row(x.data(), fp16_bytes(std::vector<float>(96, 0.0f)).data(), y.data(), 96);
  for (int i = 0; i < 96; ++i) EXPECT_NEAR(y[i], x[i] * r, 1e-6 * std::fabs(x[i] * r) + 1e-7);
  // w = -1 gives zeros.
  rms_norm_row(x.data(), fp16_bytes(std::vector<float>(96, -1.0f)).data(), y.data(), 96);
  for (float v : y) EXPECT_EQ(v, 0.0f);
  // Zeros stay zeros (r = 1000 times 0).
  std::vector<float> zeros(96, 0.0f);
  rms_norm_row(zeros.data(), fp16_bytes(std::vector<float>(96, 0.5f)).data(), y.data(), 96);
  for (float v : y) EXPECT_EQ(v, 0.0f);
  // In place equals into a separate array, with the weights read at an odd address.
  const std::vector<float> w = random_floats(96, 4);
  // One leading byte shifts the weights to an odd address, where reading them through a plain
  // uint16_t pointer would be misaligned.
  std::vector<uint8_t> odd(1);
  const std::vector<uint8_t> wb = fp16_bytes(w);
  odd.insert(odd.end(), wb.begin(), wb.end());
  std::vector<float> inplace = x;
  rms_norm_row(x.data(), wb.data(), y.data(), 96);
  rms_norm_row(inplace.data(), odd.data() + 1, inplace.data(), 96);
  EXPECT_EQ(inplace, y);
  // The kernel sees weights rounded to half precision, so the expected value goes through the same
  // conversion.
  for (int i = 0; i < 96; ++i)
    EXPECT_NEAR(y[i], x[i] * r * (1.0 + testing::half_to_float(testing::float_to_half(w[i]))),
                1e-5 * std::fabs(x[i] * r) + 1e-7);
}

// ---- update_rotary_angles ----

std::unique_ptr<EngineModel> rotary_model() {
  auto model = make_quant_model(1);
  // A head_dim of 64 gives 32 rotation pairs, the row length of the angle arrays below.
  model->head_dim = 64;
  model->rotary_theta = 10000.0f;
  build_rotary_tables(*model);
  return model;
}

TEST(UpdateRotaryAngles, FreshRunHoldsEveryPosition) {
  auto model = rotary_model();
  update_rotary_angles(*model, *model, 0, 750);
  ASSERT_EQ(model->angle_cos.size(), 750u * 32);
  EXPECT_EQ(model->angle_first_position, 0);
  EXPECT_EQ(model->angle_last_position, 749);
  // Rows follow the position from the start of the run: position 17 fills elements 544 to 575.
  for (int p : {0, 1, 17, 749})
    for (int i = 0; i < 32; ++i) {
      const float a = model->rotary_freq[i] * static_cast<float>(p);
      EXPECT_EQ(model->angle_cos[p * 32 + i], std::cos(a));
      EXPECT_EQ(model->angle_sin[p * 32 + i], std::sin(a));
    }
  // The final row is also saved on its own, as the starting point for a step to the next position.
  EXPECT_EQ(model->angle_last_cos,
            std::vector<float>(model->angle_cos.end() - 32, model->angle_cos.end()));
  EXPECT_EQ(model->angle_last_sin,
            std::vector<float>(model->angle_sin.end() - 32, model->angle_sin.end()));
}

TEST(UpdateRotaryAngles, NextPositionAdvancesByAngleAddition) {
  auto model = rotary_model();
  update_rotary_angles(*model, *model, 0, 5);  // ends at 4
  // Copied first, because the next call overwrites the saved row.
  const std::vector<float> c = model->angle_last_cos, s = model->angle_last_sin;
  update_rotary_angles(*model, *model, 5, 1);
  EXPECT_EQ(model->angle_last_position, 5);
  for (int i = 0; i < 32; ++i) {
    const float C = model->rotary_cos[i], S = model->rotary_sin[i];
    // Angle addition: cos(a + f) = C*c - S*s and sin(a + f) = S*c + C*s. One product is rounded
    // before the fused multiply-add, so another grouping here could change the last bit and break
    // the exact match.
    EXPECT_EQ(model->angle_cos[i], std::fma(C, c[i], -(S * s[i])));
    EXPECT_EQ(model->angle_sin[i], std::fma(S, c[i], C * s[i]));
    EXPECT_EQ(model->angle_last_cos[i], model->angle_cos[i]);
  }
  // After a run that ended at 7, position 5 is computed afresh; so is 0 after a load.
  update_rotary_angles(*model, *model, 0, 8);
  update_rotary_angles(*model, *model, 5, 1);
  // Exact equality with std::cos tells a fresh computation from a step by addition, which carries
  // its own rounding.
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(model->angle_cos[i], std::cos(model->rotary_freq[i] * 5.0f));
  auto fresh = rotary_model();
  update_rotary_angles(*fresh, *fresh, 0, 1);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fresh->angle_cos[i], 1.0f);
}

TEST(UpdateRotaryAngles, LongAdvanceStaysWithinDrift) {
  auto model = rotary_model();
  update_rotary_angles(*model, *model, 0, 1);
  for (int p = 1; p <= 2000; ++p) {
    // One position per call, so each step builds on the rounded result of the one before.
    update_rotary_angles(*model, *model, p, 1);
    ASSERT_EQ(model->angle_first_position, p);
    if (p % 250 != 0) continue;
    for (int i = 0; i < 32; ++i) {
      // Each step adds about one f32 rounding (and the one-step rotation itself has a
      // norm off 1 by up to an ulp): the drift grows at most linearly, ~1e-7 per step.
      const double a = double(model->rotary_freq[i]) * p;
      // At p = 2000 the tolerance is 2e-7 * 2000 + 1e-6 = 4.01e-4.
      EXPECT_NEAR(model->angle_cos[i], std::cos(a), 2e-7 * p + 1e-6) << p << " " << i;
      EXPECT_NEAR(model->angle_sin[i], std::sin(a), 2e-7 * p + 1e-6) << p << " " << i;
      EXPECT_NEAR(double(model->angle_cos[i]) * model->angle_cos[i] +
                      double(model->angle_sin[i]) * model->angle_sin[i],
                  1.0, 2.5e-7 * p + 1e-6);
    }
  }
}

TEST(UpdateRotaryAngles, EmptyRunChangesNothingElse) {
  auto model = rotary_model();
  update_rotary_angles(*model, *model, 10, 3);
  const std::vector<float> c = model->angle_last_cos;
  // The run before covered positions 10 to 12. A count of 0 empties the angle arrays but leaves
  // the saved row and its position at 12, whatever start is passed.
  update_rotary_angles(*model, *model, 40, 0);
  EXPECT_TRUE(model->angle_cos.empty());
  EXPECT_TRUE(model->angle_sin.empty());
  EXPECT_EQ(model->angle_last_position, 12);
  EXPECT_EQ(model->angle_last_cos, c);
  // The saved row still serves the next position.
  update_rotary_angles(*model, *model, 13, 1);
  EXPECT_EQ(model->angle_last_position, 13);
}

// ---- apply_linear ----

TEST(ThreadedApplyLinear, RowsMatchReferenceOnEveryPath) {
  // The shape leaves remainders: 70 rows are 2 more than a multiple of four, and 200 columns are
  // one full block of 128 plus 72.
  auto model = make_quant_model(4);
  for (int32_t bits : {0, 1, 2, 3, 4, 5}) {
    auto t = make_quant_tensor(70, 200, bits, 60 + bits);
    for (int32_t rows : {1, 2, 5}) {
      const std::vector<float> x = random_floats(size_t(rows) * 200, rows + bits);
      // The reference quantises and multiplies each input row on its own, in double; bound sets
      // the error allowed for each output.
      std::vector<std::vector<double>> ref(rows), bound(rows);
      for (int32_t k = 0; k < rows; ++k)
        testing::reference_product(
            *model, t->view, reference_quantize(x.data() + k * 200, 200, 128), ref[k], bound[k]);
      for (const KernelPath &path : available_kernel_paths()) {
        ScopedKernelPath scope(path);
        std::vector<float> y(size_t(rows) * 70, -1.0f);
        apply_linear(compute_context(*model), x.data(), t->view, y.data(), rows);
        for (int32_t k = 0; k < rows; ++k)
          for (int r = 0; r < 70; ++r)
            ASSERT_NEAR(y[k * 70 + r], ref[k][r], 2e-6 * bound[k][r])
                << path.name << " bits " << bits << " rows " << rows;
      }
    }
  }
}

TEST(ApplyLinear, OneRowQuantisesWidthZeroAsFourBits) {
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(8, 256, 0, 9);
  const std::vector<float> x = random_floats(256, 10);
  std::vector<float> y(8), expect(8);
  apply_linear(compute_context(*model), x.data(), t->view, y.data(), 1);
  // Copied before the direct call below, whose quantisation step writes act_codes again. Equal
  // codes then show that width 0 was quantised as 4 bits.
  const std::vector<int8_t> codes = model->act_codes;
  matvec_quantized(compute_context(*model), t->view, expect.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 256, 4), 0);
  EXPECT_EQ(codes, model->act_codes);
  EXPECT_EQ(y, expect);
}

}  // namespace
}  // namespace velmor
