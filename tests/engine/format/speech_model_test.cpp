/*
 * Checks that a speech checkpoint becomes the expected EngineModel, from KV capacity planning and
 * layer selection up to loading through velmor_load. The plan and layer tests fill an EngineModel
 * by hand and call one function. The binding tests build an image from a config, sometimes damage
 * it, bind it, and compare the model's pointers and converted tables with the tensors of the same
 * name. The load tests work on process-wide state, speech_model and speech_model_serial, so each
 * load there replaces what an earlier one left behind.
 */
#include "engine/format/speech_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>

#include "engine/compute/dequantize.h"
#include "engine/engine_state.h"
#include "engine/format/fp16.h"
#include "engine/model/engine_model.h"
#include "engine/velmor.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {
using namespace velmor::testing;

// ---- KV plan ----

struct KvPlanCase {
  // The rows of kKvPlanCases fill this struct by position, so a field inserted or moved here
  // silently shifts the numbers in every row.
  const char *name;
  uint32_t layers, kv_heads, head_dim, kv_bits, ngram_layers, d_model;
  uint32_t window;
  // Bit l marks layer l as global. With four layers and mask 1, layer 0 is global and layers 1 to
  // 3 use the window.
  uint64_t mask;
  uint32_t max_context, cap;
  // Expected results, in the order global ring, local ring, window and largest position count.
  // Without a window both rings have the same capacity and window_out is 0.
  int32_t global, local, window_out, most;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// KvPlanCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const KvPlanCase &c, std::ostream *os) { *os << c.name; }

class KvPlan : public ::testing::TestWithParam<KvPlanCase> {};

TEST_P(KvPlan, Capacities) {
  const KvPlanCase &c = GetParam();
  EngineModel m;
  m.n_layers = c.layers;
  m.n_kv_heads = c.kv_heads;
  m.head_dim = m.v_head_dim = c.head_dim;
  m.kv_bits = static_cast<int32_t>(c.kv_bits);
  m.ngram_layer_count = c.ngram_layers;
  m.d_model = c.d_model;
  m.local_window = c.window;
  m.global_layer_mask = c.mask;
  m.max_context = c.max_context;
  m.kv_position_cap = c.cap;
  // An assertion rather than an expectation, because the capacities below mean nothing when the
  // plan is refused.
  ASSERT_TRUE(plan_kv_cache(m));
  EXPECT_EQ(m.kv_global_capacity, c.global);
  EXPECT_EQ(m.kv_local_capacity, c.local);
  EXPECT_EQ(m.kv_window, c.window_out);
  EXPECT_EQ(m.kv_max_positions, c.most);
}

// Worked from the first row: 272 is 2 x 2 x 64 plus 16, and 11083 rounds down to 346 x 32 = 11072.
// WindowOneGlobal first takes 3 x 64 x 272 = 52224 bytes out of 11083 x 1088 = 12058304; the
// remaining 12006080 at 272 each give 44140, which rounds to 44128. Context lengths round too,
// 1000 to 992, but a limit below the floor stays exact, as the 100 in FloorCappedByContext does.
// In CapCutsWindow the cap of 100 shortens the window while the global ring keeps the floor of
// 160.
const KvPlanCase kKvPlanCases[] = {
    // g = 272 bytes per position per layer, 1088 for four layers: m = 11083.
    {"NoWindow", 4, 2, 64, 0, 0, 256, 0, 0, 20000, 0, 11072, 11072, 0, 11072},
    {"NoWindowShortContext", 4, 2, 64, 0, 0, 256, 0, 0, 448, 0, 448, 448, 0, 448},
    // Two 2-bit n-gram memories of d = 256 add 2 x 288 bytes per position.
    {"NgramShare", 4, 2, 64, 0, 2, 256, 0, 0, 20000, 0, 7232, 7232, 0, 7232},
    // 2-bit codes: g = 16 + 2 x 2 x 128 / 8 = 80.
    {"CodedRows", 4, 2, 64, 2, 0, 256, 0, 0, 100000, 0, 37664, 37664, 0, 37664},
    // A wide model: m = 45 is raised to the floor of 160.
    {"FloorOf160", 64, 8, 256, 0, 0, 512, 0, 0, 4096, 0, 160, 160, 0, 160},
    {"FloorCappedByContext", 64, 8, 256, 0, 0, 512, 0, 0, 100, 0, 100, 100, 0, 100},
    // A window and no global layer: the global ring is the whole context.
    {"WindowNoGlobal", 4, 2, 64, 0, 0, 256, 64, 0, 1000, 0, 992, 64, 64, 992},
    // One global layer shares what the three windowed layers leave.
    {"WindowOneGlobal", 4, 2, 64, 0, 0, 256, 64, 1, 50000, 0, 44128, 64, 64, 44128},
    {"WindowBeyondContext", 4, 2, 64, 0, 0, 256, 5000, 1, 1000, 0, 1000, 1000, 1000, 1000},
    {"CapCutsWindow", 4, 2, 64, 0, 0, 256, 256, 1, 1000, 100, 160, 100, 100, 160},
    // Mask bits beyond the layer count are not counted.
    {"MaskBitsBeyondLayers", 2, 2, 64, 0, 0, 256, 64, 0xFF00, 1000, 0, 992, 64, 64, 992},
};

INSTANTIATE_TEST_SUITE_P(Cases, KvPlan, ::testing::ValuesIn(kKvPlanCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KvPlanLimits, AbsurdPlansAreRefused) {
  EngineModel m;
  m.n_layers = 4;
  m.n_kv_heads = 2;
  m.head_dim = m.v_head_dim = 64;
  m.d_model = 256;
  // A window without global layers makes the whole context the global ring.
  m.local_window = 1;
  // The largest uint32_t, well above 2147483647, the largest count an int32_t can hold.
  m.max_context = 0xFFFFFFFFu;
  EXPECT_FALSE(plan_kv_cache(m));
  // A window of a billion positions in every windowed layer.
  m.local_window = 1u << 30;
  // Mask 1 leaves three of the four layers windowed. The huge max_context from the first step must
  // still be set here, since a window longer than the context is cut to the context and the plan
  // would shrink with it.
  m.global_layer_mask = 1;
  EXPECT_FALSE(plan_kv_cache(m));
  // Wide heads in many layers at the floor of 160 positions: tens of GiB per beam.
  m.local_window = 0;
  m.max_context = 448;
  m.n_layers = 64;
  // One position needs keys and values of 16384 x 256 each, 8 MiB per layer at one byte per value.
  // That is 512 MiB over 64 layers, and 80 GiB at 160 positions.
  m.n_kv_heads = 1u << 14;
  m.head_dim = m.v_head_dim = 256;
  EXPECT_FALSE(plan_kv_cache(m));
  // Nothing was half written: a plausible plan still succeeds afterwards.
  m.n_layers = 4;
  m.n_kv_heads = 2;
  m.head_dim = m.v_head_dim = 64;
  EXPECT_TRUE(plan_kv_cache(m));
  // max_context is still 448 from the step before, so this is the same plan as
  // NoWindowShortContext.
  EXPECT_EQ(m.kv_global_capacity, 448);
}

TEST(KvPlanLimits, AbsurdContextFailsTheLoad) {
  SpeechCheckpointConfig config;
  config.local_window = 1;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  // Set on the header after the checkpoint was made, so only the stated context is absurd and the
  // tensors stay those of an ordinary model. The refusal by plan_kv_cache has to surface as a
  // failed load with no model left.
  c.writer.header.max_context = 0xFFFFFFF0u;
  const std::vector<uint8_t> image = c.build();
  EXPECT_EQ(velmor_load(image.data(), image.size()), -1);
  EXPECT_STREQ(velmor_last_error(), "failed to load .qelt speech model");
  EXPECT_EQ(speech_model, nullptr);
}

// A width that cannot be used is no load error: binding succeeds and kv_bits reads 0. Header
// widths 1 and 5 end that way, and so does 3 with a head_dim of 96, although 3 is kept with a
// head_dim of 32.
TEST(KvBits, EffectiveWidth) {
  struct Case {
    uint32_t header_bits, head_dim;
    int32_t effective;
  } cases[] = {{3, 96, 0}, {3, 32, 3}, {1, 32, 0}, {5, 32, 0}, {2, 32, 2}, {4, 32, 4}};
  for (const Case &c : cases) {
    SpeechCheckpointConfig config;
    config.kv_bits = c.header_bits;
    config.head_dim = c.head_dim;
    testing::BoundSpeechModel b(speech_checkpoint_image(config));
    ASSERT_TRUE(b.ok) << c.header_bits << " " << c.head_dim;
    EXPECT_EQ(b.model->kv_bits, c.effective) << c.header_bits << " " << c.head_dim;
  }
}

TEST(KvBits, ThresholdsLieBetweenLevels) {
  SpeechCheckpointConfig config;
  config.kv_bits = 2;
  testing::BoundSpeechModel b(speech_checkpoint_image(config));
  ASSERT_TRUE(b.ok);
  const EngineModel &m = *b.model;
  const float *v = m.weight_codebooks.data();  // 2-bit levels first
  // Half the sum of two neighbours is their midpoint, and 0.70710677 is half the square root of
  // two, so each threshold is the midpoint times that root. Levels 0.5 and 1.5 would give 1.414
  // instead of 1. kv_level_scale carries the same factor, which keeps thresholds and levels on one
  // scale.
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(m.kv_thresholds[k], (v[k] + v[k + 1]) * 0.70710677f);
  // Four levels have only three gaps, so the last slot stays 0.
  EXPECT_EQ(m.kv_thresholds[3], 0.0f);
  EXPECT_FLOAT_EQ(m.kv_level_scale, m.codebook_scale[0] * 1.4142135f);
}

// ---- Spread layers ----

TEST(SelectSpreadLayers, Choices) {
  // Count 0 selects every layer, and the first and last layers are in each accepted choice. The
  // picks agree with halving the widest gap and rounding down: for 8 layers and count 4, start
  // with 0 and 7, add 3, then 5 from the wider gap between 3 and 7. Even steps of 7/3 would round
  // to 2 and 5 instead. Count 1 fits only a one-layer model, and a count above the layer count is
  // refused.
  struct Case {
    uint32_t layers;
    int32_t count;
    bool ok;
    std::vector<int32_t> active;
  } cases[] = {
      {1, 0, true, {0}},
      {2, 0, true, {0, 1}},
      {5, 0, true, {0, 1, 2, 3, 4}},
      {5, 3, true, {0, 2, 4}},
      {8, 3, true, {0, 3, 7}},
      {8, 2, true, {0, 7}},
      {8, 4, true, {0, 3, 5, 7}},
      {1, 1, true, {0}},
      {5, 1, false, {}},
      {5, 6, false, {}},
      {9, 5, true, {0, 2, 4, 6, 8}},
  };
  for (const Case &c : cases) {
    EngineModel m;
    m.n_layers = c.layers;
    EXPECT_EQ(select_spread_layers(m, c.count), c.ok) << c.layers << " " << c.count;
    if (c.ok) {
      EXPECT_EQ(m.active_layers, c.active) << c.layers << " " << c.count;
    }
  }
}

// ---- Binding ----

TEST(SpeechBinding, RecordsPointAtTheirTensors) {
  SpeechCheckpointConfig config;
  config.qkv_conv_taps = 3;
  config.ngram_layers = {1};
  config.encoder_layers = 2;
  config.conv_stages = 3;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  testing::BoundSpeechModel b(c.build());
  ASSERT_TRUE(b.ok);
  const EngineModel &m = *b.model;
  const auto &t = m.view.tensors;
  // Records hold pointers into the model's own tensor table, and c.at gives a tensor's index in
  // the file. Comparing addresses therefore shows that the right tensor was bound, not merely one
  // with equal contents.
  EXPECT_EQ(m.embedding, &t[c.at("embedding")]);
  EXPECT_EQ(m.final_norm, &t[c.at("final_norm")]);
  // The last 8 of the 384 token ids belong to the 8 languages, so the first is 376.
  EXPECT_EQ(m.language_token_base, 384u - 8u);
  EXPECT_EQ(m.encoder_layer_count, 2);
  EXPECT_EQ(m.conv_stages, 3);
  EXPECT_EQ(m.mel_bands, 16);
  EXPECT_EQ(m.fft_size, 64);
  EXPECT_EQ(m.hop_length, 32);
  ASSERT_EQ(m.decoder_layers.size(), 2u);
  const DecoderLayerWeights &l1 = m.decoder_layers[1];
  EXPECT_EQ(l1.wq, &t[c.at("decoder.1.wq")]);
  EXPECT_EQ(l1.wgate, &t[c.at("decoder.1.wgate")]);
  EXPECT_EQ(l1.pre_mixer_norm, &t[c.at("decoder.1.pre_mixer_norm")]);
  EXPECT_EQ(l1.cross_wk, &t[c.at("cross.1.wk")]);
  EXPECT_EQ(l1.cross_post_norm, &t[c.at("cross.1.post_norm")]);
  EXPECT_FLOAT_EQ(l1.attn_gate, 0.5f);
  EXPECT_FLOAT_EQ(m.position_gate, 0.25f);
  ASSERT_EQ(m.ngram_memories.size(), 1u);
  EXPECT_EQ(m.ngram_memories[0].table, &t[c.at("ngram.0.table")]);
  EXPECT_EQ(m.ngram_memories[0].taps.size(), 2u * 64u);
  ASSERT_EQ(m.encoder_layers.size(), 2u);
  EXPECT_EQ(m.encoder_layers[1].norms[5], &t[c.at("encoder.1.norm5")]);
  EXPECT_EQ(m.encoder_layers[1].pointwise2, &t[c.at("encoder.1.pointwise2")]);
  EXPECT_EQ(m.encoder_layers[1].depthwise_taps.size(), 5u * 64u);
  EXPECT_EQ(m.encoder_final_norm, &t[c.at("encoder_final_norm")]);
  // Three stages give two pointwise tensors. Their names count stages from 1 and the first stage
  // has none, so entry 1 is conv.3.
  ASSERT_EQ(m.conv_pointwise.size(), 2u);
  EXPECT_EQ(m.conv_pointwise[1], &t[c.at("conv.3.pointwise")]);
  EXPECT_EQ(m.conv_depthwise_kernels[0].size(), 9u * 8u);
  EXPECT_EQ(m.conv_projection, &t[c.at("conv.projection")]);
  // An FFT of 64 samples has 64 / 2 + 1 = 33 frequency bins, each with a weight for the 16 mel
  // bands.
  EXPECT_EQ(m.mel_filterbank.size(), 33u * 16u);
  EXPECT_EQ(m.active_layers, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(m.rotary_freq.size(), 16u);
  EXPECT_EQ(m.hann_window.size(), 64u);

  // Taps of layer 1, tap 2: [q (64) | k (32) | v (32)] from the three tensors' row 2.
  const uint64_t w = 64 + 32 + 32;
  ASSERT_EQ(m.qkv_tap_store.size(), 2 * 3 * w);
  // Layer 1 starts at 3 x 128 = 384 and its tap 2 at 384 + 256 = 640. The last check below
  // therefore reads element 640 + 127 = 767, the final one of the 768 stored.
  const float *tap = l1.qkv_taps + 2 * w;
  EXPECT_EQ(l1.qkv_taps, m.qkv_tap_store.data() + 3 * w);
  EXPECT_EQ(tap[5], load_fp16(t[c.at("decoder.1.q_taps")].data, 2 * 64 + 5));
  EXPECT_EQ(tap[64 + 7], load_fp16(t[c.at("decoder.1.k_taps")].data, 2 * 32 + 7));
  EXPECT_EQ(tap[96 + 31], load_fp16(t[c.at("decoder.1.v_taps")].data, 2 * 32 + 31));
}

TEST(SpeechBinding, MixerBlocksAreConvertedInPlace) {
  SpeechCheckpointConfig config;
  config.encoder_layers = 2;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  testing::BoundSpeechModel b(c.build());
  ASSERT_TRUE(b.ok);
  const EngineModel &m = *b.model;
  EXPECT_EQ(m.kron_a, 8);  // M = 64
  EXPECT_EQ(m.kron_b, 8);
  // One block is 320 + 192 + 192 + 512 + 512 = 1728 floats. Two decoder layers with one block each
  // and two encoder layers with two each make 6 blocks, 10368 floats in all.
  const uint64_t block = 5 * 64 + 3 * 64 + 3 * 64 + 8 * 64 + 8 * 64;
  ASSERT_EQ(m.mixer_arena.size(), (2 + 2 * 2) * block);
  const auto &t = m.view.tensors;
  // Encoder layer 1's second block is block L + 2e + 1 = 5, the last one.
  const MixerWeights &w = m.encoder_layers[1].mixer2;
  EXPECT_EQ(w.in_scale, m.mixer_arena.data() + 5 * block);
  // router_basis is the last part of a block and has 8 x 64 values. Ending exactly at the end of
  // the arena shows that no block overlaps another or leaves a gap.
  EXPECT_EQ(w.router_basis + 8 * 64, m.mixer_arena.data() + m.mixer_arena.size());
  const TensorView &router = t[c.at("encoder.1.mixer2.router_w")];
  for (uint64_t i = 0; i < 64 * 8; ++i) ASSERT_EQ(w.router_w[i], load_fp16(router.data, i));
  const TensorView &b3 = t[c.at("decoder.1.mixer.kron_b3")];
  for (uint64_t i = 0; i < 64; ++i)
    ASSERT_EQ(m.decoder_layers[1].mixer.kron_b3[i], load_fp16(b3.data, i));
}

TEST(SpeechBinding, StreamMixRowsAreRequantised) {
  SpeechCheckpointConfig config;
  config.stream_count = 3;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  testing::BoundSpeechModel b(c.build());
  ASSERT_TRUE(b.ok);
  const EngineModel &m = *b.model;
  const uint64_t layers = 2, s = 3, width = s * 64;
  // Each layer has s rows before, s rows after and s x s residual rows, so 2 x 3 x 5 = 30 rows
  // with one scale each.
  ASSERT_EQ(m.decoder_mix_scales.size(), layers * s * (s + 2));
  ASSERT_EQ(m.decoder_mix_codes.size(), layers * s * (s + 2) * width);
  const StreamMixWeights &w = m.decoder_layers[1].stream_mix;
  const auto &t = m.view.tensors;
  // These two stay in the file as 16-bit floats, so the offsets are in bytes: one value per layer
  // for alpha_post and nine per layer for bias_res.
  EXPECT_EQ(w.alpha_post, t[c.at("decoder_mix.alpha_post")].data + 2);
  EXPECT_EQ(w.bias_res, t[c.at("decoder_mix.bias_res")].data + 2 * 9);
  // Rows are grouped by kind first and by layer second. The residual rows start after 12 others,
  // and layer 1's start 9 further on, at row 21.
  EXPECT_EQ(w.proj_res, m.decoder_mix_codes.data() + (2 * layers * s + s * s) * width);
  EXPECT_EQ(w.proj_post_scales, m.decoder_mix_scales.data() + layers * s + s);
  // Row 1 of layer 1's residual rows against the dequantised weights.
  const TensorView &res = t[c.at("decoder_mix.res")];
  std::vector<float> row(width);
  dequantize_row(code_levels(m), res, 9 + 1, row.data());
  float top = 0;
  for (float x : row) top = std::max(top, std::fabs(x));
  // The largest magnitude of a row maps to 127, so each row uses the full code range whatever its
  // size.
  EXPECT_FLOAT_EQ(w.proj_res_scales[1], top * (1.0f / 127.0f));
  for (uint64_t i = 0; i < width; ++i)
    ASSERT_EQ(w.proj_res[width + i],
              static_cast<int8_t>(std::round(row[i] * (1.0f / w.proj_res_scales[1]))));
}

TEST(SpeechBinding, CodeTables) {
  testing::BoundSpeechModel b(speech_checkpoint_image(SpeechCheckpointConfig{}));
  ASSERT_TRUE(b.ok);
  const EngineModel &m = *b.model;
  ASSERT_EQ(m.weight_codebooks.size(), 33u);
  const float t = 1.2240064f / std::sqrt(128.0f), bb = 0.7978845f / std::sqrt(128.0f);
  EXPECT_FLOAT_EQ(m.weight_codebooks[29], 0.0f);
  EXPECT_FLOAT_EQ(m.weight_codebooks[30], t);
  EXPECT_FLOAT_EQ(m.weight_codebooks[31], -bb);
  const uint64_t offsets[5] = {0, 4, 12, 28, 31};
  // The groups hold 4, 8, 16, 3 and 2 levels, which is why the offsets are running sums and the
  // total is 33.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.codebook_offset[i], offsets[i]);
  // 4-bit levels (k - 7.5) / 7.5: the extremes become -127 and 127.
  EXPECT_EQ(m.codebook_i8[2][0], -127);
  EXPECT_EQ(m.codebook_i8[2][15], 127);
  // 0.5 / 7.5 x 127 is 8.47, which rounds to 8.
  EXPECT_EQ(m.codebook_i8[2][8], static_cast<int8_t>(std::round(0.5f / 7.5f * 127.0f)));
  EXPECT_FLOAT_EQ(m.codebook_scale[2], 1.0f / 127.0f);
  EXPECT_EQ(m.codebook_i8[0][4], 0);  // past the four 2-bit levels
  EXPECT_EQ(m.codebook_i8[3][0], -127);
  EXPECT_EQ(m.codebook_i8[3][2], 127);
  EXPECT_FLOAT_EQ(m.codebook_scale[3], t / 127.0f);
  EXPECT_EQ(m.codebook_i8[4][1], 127);
  EXPECT_FLOAT_EQ(m.codebook_scale[4], bb / 127.0f);
  EXPECT_FLOAT_EQ(m.rotary_freq[1], std::pow(10000.0f, -2.0f / 32.0f));
  // Entry 1 is the cosine of the frequency itself, the angle for a step of one position.
  EXPECT_FLOAT_EQ(m.rotary_cos[1], std::cos(m.rotary_freq[1]));
}

// Non-finite values in the file (code levels, group scales) bind without undefined
// conversions and give codes inside the int8 range.
TEST(SpeechBinding, NonFiniteValuesStayDefined) {
  SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
  c.writer.extra_words[13] = NAN;
  c.writer.extra_words[14] = INFINITY;
  TensorSpec &pre = c.writer.tensors[c.at("decoder_mix.pre")];
  const uint16_t inf = 0x7C00, nan = 0x7E00;
  std::memcpy(pre.data.data() + pre.data.size() - 2, &inf, 2);
  // The last two 16-bit elements become NaN and infinity. Converting either to an integer directly
  // is undefined in C++, so binding has to handle them before the cast.
  std::memcpy(pre.data.data() + pre.data.size() - 4, &nan, 2);
  testing::BoundSpeechModel b(c.build());
  ASSERT_TRUE(b.ok);
  // Only the lower limit needs a check: an int8_t cannot exceed 127, but it could hold -128, which
  // is outside the symmetric range.
  for (int8_t code : b.model->decoder_mix_codes) ASSERT_GE(code, -127);
  for (int k = 0; k < 16; ++k) ASSERT_GE(b.model->codebook_i8[2][k], -127);
}

// Any non-finite filterbank weight would make every feature NaN: such a checkpoint is
// refused, one bad value anywhere in the table is enough.
TEST(SpeechBinding, NonFiniteFilterbankIsRefused) {
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
    TensorSpec &bank = c.writer.tensors[c.at("mel_filterbank")];
    if (bank.kind == 2) {
      std::memcpy(bank.data.data() + bank.data.size() - 4, &bad, 4);
    } else {
      // NaN must be tested first. It compares false with 0 and would otherwise be written as
      // negative infinity.
      const uint16_t half = std::isnan(bad) ? 0x7E00 : bad > 0 ? 0x7C00 : 0xFC00;
      std::memcpy(bank.data.data() + bank.data.size() - 2, &half, 2);
    }
    testing::BoundSpeechModel b(c.build());
    EXPECT_FALSE(b.ok) << bad;
  }
}

// Tensors may share bytes in the file. Converted tables are held to a multiple of the
// file size, so mixer blocks that all point at one region cannot multiply the arena.
TEST(SpeechBinding, SharedTensorBytesCannotMultiplyConversions) {
  SpeechCheckpointConfig config;
  config.d_model = 32;
  config.n_heads = 2;
  config.head_dim = config.v_head_dim = 16;
  config.decoder_layers = 64;
  config.stream_count = 1;
  config.mixer_width = 8192;
  config.vocab_size = 340;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  const std::vector<uint8_t> honest = c.build();
  {
    // The control: with its own bytes for every layer the same model binds, so the later refusal
    // comes from the sharing alone.
    testing::BoundSpeechModel b(honest);
    ASSERT_TRUE(b.ok);
  }
  // Every later layer's mixer tensors now point at layer 0's bytes.
  const size_t first = c.at("decoder.0.mixer");
  for (uint32_t l = 1; l < 64; ++l) {
    const size_t block = c.at("decoder." + std::to_string(l) + ".mixer");
    for (size_t k = 0; k < 13; ++k) {
      TensorSpec &t = c.writer.tensors[block + k];
      // The size must be recorded before data is cleared, because it is taken from data. The entry
      // then still claims its full length while adding no bytes to the file.
      t.byte_size = t.data.size();
      t.offset = peek_u64(honest, entry_offset(first + k) + entry_field::offset);
      t.data.clear();
    }
  }
  const std::vector<uint8_t> shared = c.build();
  // Guards the setup. Unless the file shrinks to under an eighth while the converted size stays
  // the same, the limit might not be reached.
  ASSERT_LT(shared.size() * 8, honest.size());
  testing::BoundSpeechModel b(shared);
  EXPECT_FALSE(b.ok);
}

TEST(SpeechBinding, PermutationValues) {
  // Values are cut toward zero, so anything strictly between -1 and 64 is accepted: -0.5 reads as
  // 0 and 63.99 as 63. The range must be checked before the conversion, since 1e10 does not fit an
  // int32_t. Only the range counts: 63, 0 and 2 are all accepted in the same slot, though at most
  // one of them could complete a true permutation.
  struct Case {
    float value;
    bool ok;
    int32_t index;
  } cases[] = {{63.0f, true, 63},  {-0.5f, true, 0},     {2.7f, true, 2},      {64.0f, false, 0},
               {-1.0f, false, 0},  {NAN, false, 0},      {INFINITY, false, 0}, {1e10f, false, 0},
               {63.99f, true, 63}, {-INFINITY, false, 0}};
  for (const Case &k : cases) {
    SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
    std::memcpy(c.writer.tensors[c.at("mixer_perm2")].data.data() + 4 * 10, &k.value, 4);
    testing::BoundSpeechModel b(c.build());
    EXPECT_EQ(b.ok, k.ok) << k.value;
    if (b.ok) {
      EXPECT_EQ(b.model->mixer_perm2[10], k.index) << k.value;
    }
  }
}

TEST(SpeechBinding, M1024PermutationEdge) {
  SpeechCheckpointConfig config;
  config.mixer_width = 1024;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  // With M = 1024 the last valid index is 1023, so this is the first value past the end.
  const float value = 1024.0f;
  std::memcpy(c.writer.tensors[c.at("mixer_perm1")].data.data(), &value, 4);
  testing::BoundSpeechModel b(c.build());
  EXPECT_FALSE(b.ok);
}

// ---- Loading through the C interface ----

TEST(SpeechLoad, LoadsAndReplacesTheModel) {
  SpeechCheckpointConfig first;
  const std::vector<uint8_t> a = speech_checkpoint_image(first);
  // Read at the start instead of assumed, because other tests in the process may already have
  // loaded models.
  const uint64_t serial = speech_model_serial;
  ASSERT_EQ(velmor_load(a.data(), a.size()), 0) << velmor_last_error();
  ASSERT_NE(speech_model, nullptr);
  EXPECT_EQ(speech_model->d_model, 64u);
  EXPECT_EQ(speech_model->language_codes,
            (std::vector<std::string>{"en", "de", "fr", "es", "it", "nl", "pl", "ar"}));
  EXPECT_EQ(speech_model->pool.thread_count, default_pool_thread_count());
  EXPECT_EQ(speech_model->tokenizer.pieces.size(), 384u);
  EXPECT_EQ(speech_model_serial, serial + 1);

  SpeechCheckpointConfig second;
  second.d_model = 128;
  second.mixer_width = 128;
  second.languages = {"en", "pl"};
  const std::vector<uint8_t> b = speech_checkpoint_image(second);
  ASSERT_EQ(velmor_load(b.data(), b.size()), 0) << velmor_last_error();
  EXPECT_EQ(speech_model->d_model, 128u);
  EXPECT_EQ(speech_model->language_codes, (std::vector<std::string>{"en", "pl"}));
  // The pool keeps one worker fewer than its thread count.
  EXPECT_EQ(speech_model->pool.workers.size(),
            static_cast<size_t>(default_pool_thread_count() - 1));

  // A speech checkpoint that fails to bind leaves no model; the next good one loads.
  std::vector<uint8_t> bad_layout = b;
  patch_u32(bad_layout, field::qkv_conv_taps, 1);
  EXPECT_EQ(velmor_load(bad_layout.data(), bad_layout.size()), -1);
  EXPECT_STREQ(velmor_last_error(), "failed to load .qelt speech model");
  EXPECT_EQ(speech_model, nullptr);
  // Two good loads and one failed load make three steps. The failure counts too, since it took the
  // previous model away.
  EXPECT_EQ(speech_model_serial, serial + 3);
  ASSERT_EQ(velmor_load(a.data(), a.size()), 0);
  EXPECT_EQ(speech_model->d_model, 64u);
}

TEST(SpeechLoad, VocabularyMustMatch) {
  SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
  // One entry short of the vocabulary size.
  c.vocabulary.entries.pop_back();
  // The tensor holds the already serialised blob, so changing the entries has no effect until it
  // is built again. The blob now has 383 entries for a vocabulary of 384.
  c.writer.tensors[c.at("vocabulary")].data = c.vocabulary.build();
  std::vector<uint8_t> image = c.build();
  EXPECT_EQ(velmor_load(image.data(), image.size()), -1);
  // No vocabulary blob at all.
  c.writer.tensors.pop_back();
  image = c.build();
  EXPECT_EQ(velmor_load(image.data(), image.size()), -1);
  EXPECT_EQ(speech_model, nullptr);
}

TEST(SpeechLoad, RealSizeCheckpoint) {
  const std::vector<uint8_t> image = speech_checkpoint_image(real_size_speech_config());
  EXPECT_GT(image.size(), 15u << 20);
  EXPECT_LT(image.size(), 20u << 20);
  ASSERT_EQ(velmor_load(image.data(), image.size()), 0) << velmor_last_error();
  EXPECT_EQ(speech_model->decoder_layers.size(), 6u);
  EXPECT_EQ(speech_model->encoder_layers.size(), 7u);
  EXPECT_EQ(speech_model->ngram_memories.size(), 2u);
  // One range for each of the 80 mel bands.
  EXPECT_EQ(speech_model->mel_band_ranges.size(), 80u);
  EXPECT_EQ(speech_model->kron_a, 32);
}

}  // namespace
}  // namespace velmor
