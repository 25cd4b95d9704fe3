#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/format/speech_model.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {
using namespace velmor::testing;

// A model with only what dequantize_row reads: the group size and the code levels the
// speech checkpoints carry.
void set_levels(EngineModel &m) {
  m.quant_block = 128;
  const std::array<float, 28> words = speech_extra_words();
  m.weight_codebooks.assign(words.begin(), words.end());
  const float t = 1.2240064f / std::sqrt(128.0f), b = 0.7978845f / std::sqrt(128.0f);
  m.weight_codebooks.insert(m.weight_codebooks.end(), {-t, 0.0f, t, -b, b});
  const uint64_t offsets[5] = {0, 4, 12, 28, 31};
  for (int i = 0; i < 5; ++i) m.codebook_offset[i] = offsets[i];
}

TEST(Fwht, SmallBlockAndSelfInverse) {
  float v[4] = {1, 2, 3, 4};
  fwht(v, 4);
  EXPECT_EQ(v[0], 10);
  EXPECT_EQ(v[1], -2);
  EXPECT_EQ(v[2], -4);
  EXPECT_EQ(v[3], 0);

  std::vector<float> x(128), y(128);
  for (int i = 0; i < 128; ++i) x[i] = y[i] = std::sin(0.37f * i) + 0.1f * i;
  const float norm = 1.0f / std::sqrt(128.0f);
  for (int pass = 0; pass < 2; ++pass) {
    fwht(y.data(), 128);
    for (float &e : y) e *= norm;
  }
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(y[i], x[i], 1e-4f);
}

// Every code of a group the same and scale 1: the stored vector is constant, so the
// rotation puts sqrt(128) x level into column 0 and zeros elsewhere.
TEST(DequantizeRow, ConstantGroupPerWidth) {
  EngineModel m;
  set_levels(m);
  struct Case {
    int32_t bits;
    uint8_t byte;  // repeated over the group's code bytes
    float level;
  } cases[] = {
      {4, 0x33, m.weight_codebooks[12 + 3]},
      {0, 0xFF, m.weight_codebooks[12 + 15]},
      {2, 0x55, m.weight_codebooks[1]},
      {1, 0xFF, m.weight_codebooks[32]},
      {3, 0x00, m.weight_codebooks[4]},
      {5, 0x55, m.weight_codebooks[30]},  // +t
      {5, 0xFF, m.weight_codebooks[28]},
      {5, 0x00, 0.0f},
      {5, 0xAA, 0.0f},  // field 2 does not occur in checkpoints; it reads as 0
  };
  for (const Case &c : cases) {
    QeltWriter w;
    const uint32_t bytes = group_code_bytes(c.bits);
    const std::vector<uint8_t> codes(bytes, c.byte);
    const uint16_t one = float_to_half(1.0f);
    w.add_quantized_raw(1, 128, c.bits, codes, std::span<const uint16_t>(&one, 1));
    const std::vector<uint8_t> image = w.build();
    ASSERT_TRUE(parse_checkpoint(m.view, image.data(), image.size()));
    std::vector<float> out(128);
    dequantize_row(code_levels(m), m.view.tensors[0], 0, out.data());
    EXPECT_NEAR(out[0], std::sqrt(128.0f) * c.level, 1e-5f) << c.bits << " " << int(c.byte);
    for (int j = 1; j < 128; ++j) ASSERT_NEAR(out[j], 0.0f, 1e-5f) << c.bits << " " << j;
    release_checkpoint_view(m.view);
  }
}

// 3-bit codes straddle bytes: element 2 starts at bit 6 of byte 0 and takes its third
// bit from byte 1.
TEST(DequantizeRow, ThreeBitCodesStraddleBytes) {
  EngineModel m;
  set_levels(m);
  std::vector<uint8_t> codes(48, 0);
  codes[0] = 0xC0;  // bits 6, 7: low two bits of element 2
  codes[1] = 0x01;  // bit 8: its high bit -> code 7
  const uint16_t one = float_to_half(1.0f);
  QeltWriter w;
  w.add_quantized_raw(1, 128, 3, codes, std::span<const uint16_t>(&one, 1));
  const std::vector<uint8_t> image = w.build();
  ASSERT_TRUE(parse_checkpoint(m.view, image.data(), image.size()));
  std::vector<float> out(128);
  dequantize_row(code_levels(m), m.view.tensors[0], 0, out.data());
  // Rotating back recovers the stored vector: level 7 at element 2, level 0 elsewhere.
  fwht(out.data(), 128);
  for (float &e : out) e /= std::sqrt(128.0f);
  EXPECT_NEAR(out[2], m.weight_codebooks[4 + 7], 1e-5f);
  EXPECT_NEAR(out[3], m.weight_codebooks[4], 1e-5f);
  release_checkpoint_view(m.view);
}

// The builder's quantiser and dequantize_row agree: rows come back close to the
// float matrix, and exactly cols values are written.
TEST(DequantizeRow, RoundTripOfQuantisedMatrices) {
  EngineModel m;
  set_levels(m);
  const uint32_t rows = 3, cols = 200;
  std::vector<float> values(rows * cols);
  uint32_t state = 7;
  for (float &v : values) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  struct Case {
    int32_t bits;
    float tolerance;  // relative RMS error, a little above what each width achieves
  } cases[] = {{4, 0.12f}, {3, 0.25f}, {2, 0.55f}, {5, 0.5f}, {1, 0.65f}};
  for (const Case &c : cases) {
    QeltWriter w;
    add_quantized_matrix(w, rows, cols, c.bits, values);
    const std::vector<uint8_t> image = w.build();
    ASSERT_TRUE(parse_checkpoint(m.view, image.data(), image.size()));
    std::vector<float> out(cols + 1, 1234.0f);
    double error = 0, energy = 0;
    for (uint32_t r = 0; r < rows; ++r) {
      dequantize_row(code_levels(m), m.view.tensors[0], r, out.data());
      EXPECT_EQ(out[cols], 1234.0f);  // nothing past cols
      for (uint32_t j = 0; j < cols; ++j) {
        const double e = out[j] - values[r * cols + j];
        error += e * e;
        energy += double(values[r * cols + j]) * values[r * cols + j];
      }
    }
    EXPECT_LT(std::sqrt(error / energy), c.tolerance) << c.bits;
    release_checkpoint_view(m.view);
  }
}

}  // namespace
}  // namespace velmor
