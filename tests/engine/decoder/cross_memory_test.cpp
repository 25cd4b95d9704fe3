// The cross memory's projections: one quantisation of the memory rows serves the keys
// and values of every layer, and gives each layer the bits it would get if each of its
// matrices quantised the rows for itself.
#include "engine/decoder/cross_memory.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/compute/layer_kernels.h"
#include "engine/layers/kv_store.h"
#include "engine/model/engine_model.h"
#include "tests/support/quant_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

struct FeatureFlagGuard {
  bool saved = cpu_feature_flag;
  ~FeatureFlagGuard() { set_cpu_feature_flag(saved); }
};

std::vector<float> random_rows(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float &x : v) x = u(rng);
  return v;
}

testing::SpeechCheckpointConfig three_layers(uint32_t d_model, uint32_t kv_bits) {
  testing::SpeechCheckpointConfig c;
  c.d_model = d_model;
  c.n_heads = 2;
  c.n_kv_heads = 1;
  c.head_dim = 32;
  c.v_head_dim = 32;
  c.decoder_layers = 3;
  c.mixer_width = d_model;
  c.kv_bits = kv_bits;
  return c;
}

// What layer l's memory should hold: its keys and values projected matrix by matrix,
// each product quantising the memory rows itself, then stored as the preparation
// stores them.
KvBuffer memory_matrix_by_matrix(EngineModel &m, int32_t l, int32_t T) {
  const DecoderLayerWeights &layer = m.decoder_layers[size_t(l)];
  const int64_t h = m.n_heads, hd = m.head_dim, vd = m.v_head_dim;
  std::vector<float> keys(size_t(T * h * hd)), values(size_t(T * h * vd));
  apply_linear(compute_context(m, m), m.memory_rows.data(), *layer.cross_wk, keys.data(), T);
  apply_linear(compute_context(m, m), m.memory_rows.data(), *layer.cross_wv, values.data(), T);
  KvBuffer buffer;
  EXPECT_TRUE(size_kv_buffer(m, buffer, int32_t(h), T));
  const KvView view = kv_buffer_view(buffer);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t k = 0; k < int32_t(h); ++k) {
      const int64_t row = int64_t{t} * h + k;
      float *key = keys.data() + row * hd;
      rms_norm_row(key, layer.cross_k_norm->data, key, int32_t(hd));
      EXPECT_TRUE(store_kv_entry(m, view, k, t, key, values.data() + row * vd));
    }
  return buffer;
}

void expect_memory_of_every_layer(EngineModel &m, int32_t T, const std::string &what) {
  for (const int32_t l : m.active_layers) {
    const KvBuffer expected = memory_matrix_by_matrix(m, l, T);
    const KvBuffer &held = m.cross_memories[size_t(l)];
    const std::string where = what + " layer " + std::to_string(l);
    EXPECT_EQ(held.positions, T) << where;
    EXPECT_EQ(held.key_i8, expected.key_i8) << where;
    EXPECT_EQ(held.value_i8, expected.value_i8) << where;
    EXPECT_EQ(held.value_columns, expected.value_columns) << where;
    EXPECT_EQ(held.key_codes, expected.key_codes) << where;
    EXPECT_EQ(held.value_codes, expected.value_codes) << where;
    EXPECT_EQ(held.key_scales, expected.key_scales) << where;
    EXPECT_EQ(held.value_scales, expected.value_scales) << where;
  }
}

TEST(CrossMemory, OneQuantisationGivesEveryLayerItsPerMatrixBits) {
  FeatureFlagGuard guard;
  for (const uint32_t kv_bits : {0u, 3u}) {
    testing::BoundSpeechModel bound(three_layers(64, kv_bits));
    ASSERT_TRUE(bound.ok);
    EngineModel &m = *bound.model;
    ASSERT_EQ(m.active_layers.size(), 3u);
    for (const bool fast : {true, false}) {
      if (fast && detect_cpu_isa() == CpuIsa::portable) continue;
      ASSERT_TRUE(set_cpu_feature_flag(fast));
      for (const int32_t T : {2, 9, 21}) {
        const std::vector<float> encoder = random_rows(uint32_t(T), size_t(T) * m.d_model);
        ASSERT_TRUE(prepare_cross_memory(m, m, m, encoder.data(), T));
        expect_memory_of_every_layer(m, T,
                                     std::string(fast ? "fast" : "portable") + " kv_bits " +
                                         std::to_string(kv_bits) + " T " + std::to_string(T));
      }
    }
  }
}

// A layer whose projections take rows of another width quantises the memory for itself,
// which overwrites the shared record: the layer after it must quantise again.
TEST(CrossMemory, ALayerThatQuantisesForItselfMakesTheNextQuantiseAgain) {
  FeatureFlagGuard guard;
  testing::BoundSpeechModel bound(three_layers(256, 0));
  ASSERT_TRUE(bound.ok);
  EngineModel &m = *bound.model;
  const uint32_t rows = m.n_heads * m.head_dim;
  // The first 128 values of each row only.
  const auto narrow_keys = testing::make_quant_tensor(rows, 128, 4, 31);
  const auto narrow_values = testing::make_quant_tensor(rows, 128, 4, 32);
  DecoderLayerWeights &first = m.decoder_layers[size_t(m.active_layers[0])];
  first.cross_wk = &narrow_keys->view;
  first.cross_wv = &narrow_values->view;
  for (const bool fast : {true, false}) {
    if (fast && detect_cpu_isa() == CpuIsa::portable) continue;
    ASSERT_TRUE(set_cpu_feature_flag(fast));
    const int32_t T = 7;
    const std::vector<float> encoder = random_rows(5, size_t(T) * m.d_model);
    ASSERT_TRUE(prepare_cross_memory(m, m, m, encoder.data(), T));
    expect_memory_of_every_layer(m, T, fast ? "fast" : "portable");
  }
}

}  // namespace
}  // namespace velmor
