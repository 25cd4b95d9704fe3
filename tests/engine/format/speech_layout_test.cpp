/*
 * Generates complete speech checkpoints, alters one aspect and checks whether the model binds. The
 * table runs each case through the same path: configure, generate, modify, build, bind.
 * Modifications replace a tensor in its slot, add, remove or reshape one, or overwrite a header
 * field or config value. Separate tests cover products too large for 32 bits, the tensor positions
 * computed by speech_layout against the positions the generator recorded by name, and the split of
 * a width into two factors.
 */
#include "engine/format/speech_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>

#include "engine/model/engine_model.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {
using namespace velmor::testing;

// The config tensor stores its values as raw bytes of four-byte floats, so index 12 covers bytes
// 48 to 51. Counts are floats as well, which is why cases can store 1.9, NaN or infinity where a
// whole number belongs.
void set_config_value(SpeechCheckpoint &c, int index, float value) {
  std::memcpy(c.writer.tensors[c.at("speech_config")].data.data() + 4 * index, &value, 4);
}

// Replaces tensor `name` by an fp16 tensor of the given dims (values 0).
void replace_fp16(SpeechCheckpoint &c, const std::string &name, std::vector<uint32_t> dims) {
  // A scratch writer produces the tensor record, so its dims and data agree and the container
  // itself stays well formed. Overwriting the slot keeps the positions of the other tensors, and
  // the refusal then comes from the shape.
  QeltWriter scratch;
  uint64_t count = 1;
  for (uint32_t d : dims) count *= d;
  scratch.add_fp16(dims, std::vector<float>(count, 0.0f));
  c.writer.tensors[c.at(name)] = scratch.tensors[0];
}

// The replacement is written with bits 4 whatever the config's weight_bits; the cases that use it
// vary the row or column count.
void replace_quantized(SpeechCheckpoint &c, const std::string &name, uint32_t rows, uint32_t cols) {
  QeltWriter scratch;
  scratch.add_quantized_filled(rows, cols, 4);
  c.writer.tensors[c.at(name)] = scratch.tensors[0];
}

// configure changes the settings before generation, so the tensors follow them and the checkpoint
// is consistent. modify acts on the generated checkpoint and can make it contradict itself. Either
// may be null.
struct LayoutCase {
  const char *name;
  std::function<void(SpeechCheckpointConfig &)> configure;
  std::function<void(SpeechCheckpoint &)> modify;
  bool binds;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class SpeechLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SpeechLayoutTable, BindsOnlyTheLayout) {
  const LayoutCase &c = GetParam();
  SpeechCheckpointConfig config;
  if (c.configure) c.configure(config);
  SpeechCheckpoint checkpoint = make_speech_checkpoint(config);
  if (c.modify) c.modify(checkpoint);
  // The image is built after the modification, so directory offsets are laid out for the changed
  // tensors.
  testing::BoundSpeechModel bound(checkpoint.build());
  EXPECT_EQ(bound.ok, c.binds);
}

// The accepted cases come first, then the refused ones. The vocabulary has 384 ids, so a language
// base of 383 binds while 0 and 384 do not. Config counts are cut to whole numbers: 1.9 stages
// count as 1, and a hop of 0.5 becomes 0 and is refused. TapsFour generates three taps first and
// then claims four in the header. Halving 81 bands twice and rounding down gives 20, and a
// projection of that width must be refused, so the halving rounds up: 81, 41, 21.
const LayoutCase kLayoutCases[] = {
    // Configurations that must bind.
    {"Default", nullptr, nullptr, true},
    {"ShortConvolutionTaps", [](auto &c) { c.qkv_conv_taps = 3; }, nullptr, true},
    {"NgramLayers",
     [](auto &c) {
       c.ngram_layers = {0, 1};
     },
     nullptr, true},
    {"MixerWidth512", [](auto &c) { c.mixer_width = 512; }, nullptr, true},
    {"MixerWidthEqualsModel", [](auto &c) { c.mixer_width = c.d_model; }, nullptr, true},
    {"OneStreamEachStack",
     [](auto &c) {
       c.stream_count = 1;
       c.encoder_stream_count = 1;
     },
     nullptr, true},
    {"EightStreams", [](auto &c) { c.stream_count = 8; }, nullptr, true},
    {"OneStage", [](auto &c) { c.conv_stages = 1; }, nullptr, true},
    {"FourStages", [](auto &c) { c.conv_stages = 4; }, nullptr, true},
    {"OddBands81TwoStages", [](auto &c) { c.mel_bands = 81; }, nullptr, true},
    {"ThreeEncoderLayers", [](auto &c) { c.encoder_layers = 3; }, nullptr, true},
    {"OneDecoderLayer", [](auto &c) { c.decoder_layers = 1; }, nullptr, true},
    {"Width1", [](auto &c) { c.weight_bits = 1; }, nullptr, true},
    {"Width2", [](auto &c) { c.weight_bits = 2; }, nullptr, true},
    {"Width3", [](auto &c) { c.weight_bits = 3; }, nullptr, true},
    {"Ternary", [](auto &c) { c.weight_bits = 5; }, nullptr, true},
    {"ExtraBlobs", [](auto &c) { c.extra_blobs = 2; }, nullptr, true},
    {"TokenizerSizeEqualsVocab", nullptr, [](auto &c) { c.writer.header.tokenizer_size = 384; },
     true},
    {"LanguageBaseLastId", nullptr, [](auto &c) { set_config_value(c, 2, 383.0f); }, true},
    {"StageCountTruncated", [](auto &c) { c.conv_stages = 1; },
     [](auto &c) { set_config_value(c, 7, 1.9f); }, true},
    // One rule broken at a time.
    {"TapsOne", nullptr, [](auto &c) { c.writer.header.qkv_conv_taps = 1; }, false},
    {"TapsFour", [](auto &c) { c.qkv_conv_taps = 3; },
     [](auto &c) { c.writer.header.qkv_conv_taps = 4; }, false},
    {"TokenizerSizeOther", nullptr, [](auto &c) { c.writer.header.tokenizer_size = 100; }, false},
    {"EmbeddingRows", nullptr, [](auto &c) { replace_quantized(c, "embedding", 383, 64); }, false},
    {"NormAsF32", nullptr,
     [](auto &c) {
       // The length of 64 is kept and the tensor differs in kind: f32 where fp16 is required.
       QeltWriter w;
       const uint32_t dims[1] = {64};
       w.add_f32(dims, std::vector<float>(64, 1.0f));
       c.writer.tensors[c.at("decoder.1.attn_norm")] = w.tensors[0];
     },
     false},
    {"NormRank2", nullptr,
     [](auto &c) {
       // One row of 64 has as many elements and bytes as the plain 64-vector, so it takes a
       // comparison of rank to refuse it.
       replace_fp16(c, "final_norm", {1, 64});
     },
     false},
    {"QueryNormWidth", nullptr, [](auto &c) { replace_fp16(c, "decoder.0.q_norm", {16}); }, false},
    {"CrossKeyWithKvHeads", nullptr, [](auto &c) { replace_quantized(c, "cross.1.wk", 32, 64); },
     false},
    {"GateShape", nullptr, [](auto &c) { replace_fp16(c, "cross.0.gate", {2}); }, false},
    {"MixerFactorShape", [](auto &c) { c.mixer_width = 512; },
     [](auto &c) {
       // A mixer width of 512 splits into 16 and 32; two factors of 16 would cover just 256.
       replace_fp16(c, "decoder.0.mixer.kron_b2", {16, 16});
     },
     false},
    {"RouterShape", nullptr,
     [](auto &c) {
       replace_fp16(c, "encoder.0.mixer2.router_w", {64, 4});
     },
     false},
    {"StreamBiasResRank", nullptr,
     [](auto &c) {
       replace_fp16(c, "decoder_mix.bias_res", {2, 4});
     },
     false},
    {"StreamResRows", nullptr, [](auto &c) { replace_quantized(c, "encoder_mix.res", 2, 128); },
     false},
    {"PermutationLength", nullptr,
     [](auto &c) {
       QeltWriter w;
       const uint32_t dims[1] = {32};
       w.add_f32(dims, std::vector<float>(32, 0.0f));
       c.writer.tensors[c.at("mixer_perm2")] = w.tensors[0];
     },
     false},
    {"NgramTableRows", [](auto &c) { c.ngram_layers = {1}; },
     [](auto &c) { replace_quantized(c, "ngram.0.table", 63, 32); }, false},
    {"NgramTapsShape", [](auto &c) { c.ngram_layers = {1}; },
     [](auto &c) {
       replace_fp16(c, "ngram.0.taps", {3, 64});
     },
     false},
    {"DepthwiseKernel", nullptr, [](auto &c) { set_config_value(c, 5, 4.0f); }, false},
    {"ProjectionWidth81Bands", [](auto &c) { c.mel_bands = 81; },
     [](auto &c) { replace_quantized(c, "conv.projection", 64, 8 * 20); }, false},
    {"FilterbankBins", nullptr,
     [](auto &c) {
       QeltWriter w;
       const uint32_t dims[2] = {32, 16};
       w.add_f32(dims, std::vector<float>(32 * 16, 0.0f));
       c.writer.tensors[c.at("mel_filterbank")] = w.tensors[0];
     },
     false},
    {"Fp16AfterFilterbank", nullptr,
     [](auto &c) {
       // The tensor is appended at the end of the directory. Extra blobs may stand there, as the
       // ExtraBlobs case shows, but a tensor of another kind may not.
       const float one[1] = {1.0f};
       const uint32_t dims[1] = {1};
       c.writer.add_fp16(dims, one);
     },
     false},
    {"MissingFilterbank", nullptr,
     [](auto &c) {
       // Erasing moves the later tensors down one place, so whatever followed the filterbank is
       // now found at its position.
       c.writer.tensors.erase(c.writer.tensors.begin() + static_cast<long>(c.at("mel_filterbank")));
     },
     false},
    {"ConfigMarker", nullptr, [](auto &c) { set_config_value(c, 0, 3245.0f); }, false},
    {"ConfigVersion", nullptr, [](auto &c) { set_config_value(c, 1, 2.0f); }, false},
    {"ConfigSampleRate", nullptr, [](auto &c) { set_config_value(c, 9, 8000.0f); }, false},
    {"LanguageBaseZero", nullptr, [](auto &c) { set_config_value(c, 2, 0.0f); }, false},
    {"LanguageBaseVocab", nullptr, [](auto &c) { set_config_value(c, 2, 384.0f); }, false},
    {"LanguageBaseNaN", nullptr, [](auto &c) { set_config_value(c, 2, NAN); }, false},
    {"EncoderLayersInfinite", nullptr, [](auto &c) { set_config_value(c, 3, INFINITY); }, false},
    {"EncoderLayersHuge", nullptr, [](auto &c) { set_config_value(c, 3, 1e30f); }, false},
    {"EncoderLayersBeyondDirectory", nullptr, [](auto &c) { set_config_value(c, 3, 2e9f); }, false},
    {"EncoderStreamsNine", nullptr, [](auto &c) { set_config_value(c, 4, 9.0f); }, false},
    {"EncoderStreamsNegative", nullptr, [](auto &c) { set_config_value(c, 4, -1.0f); }, false},
    {"StagesFive", nullptr, [](auto &c) { set_config_value(c, 7, 5.0f); }, false},
    {"FftNotPowerOfTwo", nullptr, [](auto &c) { set_config_value(c, 10, 400.0f); }, false},
    {"FftAbove1024", nullptr, [](auto &c) { set_config_value(c, 10, 2048.0f); }, false},
    {"WindowAboveFft", nullptr, [](auto &c) { set_config_value(c, 11, 128.0f); }, false},
    {"WindowOne", nullptr, [](auto &c) { set_config_value(c, 11, 1.0f); }, false},
    {"HopZero", nullptr, [](auto &c) { set_config_value(c, 12, 0.5f); }, false},
    {"ConfigLength", nullptr,
     [](auto &c) {
       // Dimension and data shrink together, 12 floats in 48 bytes, so the entry stays consistent
       // and its length is what the layout refuses.
       TensorSpec &t = c.writer.tensors[c.at("speech_config")];
       t.dims[0] = 12;
       t.data.resize(48);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpeechLayoutTable, ::testing::ValuesIn(kLayoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Shapes are compared as 64-bit products: a head count whose product with the head
// width wraps to the stored row count in 32 bits must not pass.
TEST(SpeechLayout, ShapeProductsDoNotWrap) {
  // The starting checkpoint is the default one, which binds in the table above, so the changed
  // head counts cause the refusal.
  SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
  // (2^32 + 64) / 32 heads of width 32: the 32-bit product is 64, the Wq rows stored.
  c.writer.header.n_heads = static_cast<uint32_t>(((uint64_t{1} << 32) + 64) / 32);
  // One key-value head divides any head count, so the container's rule that heads be a multiple of
  // kv heads cannot refuse the file before the shapes are compared.
  c.writer.header.n_kv_heads = 1;
  testing::BoundSpeechModel bound(c.build());
  EXPECT_FALSE(bound.ok);
}

TEST(SpeechLayout, NoBlobStillPassesTheLayout) {
  SpeechCheckpoint c = make_speech_checkpoint(SpeechCheckpointConfig{});
  // The vocabulary is the last tensor, so removing it shifts no other position. Binding the layout
  // does not depend on a blob being present.
  c.writer.tensors.pop_back();  // the vocabulary
  testing::BoundSpeechModel bound(c.build());
  EXPECT_TRUE(bound.ok);
}

TEST(SpeechLayout, PositionsFollowTapsAndCounts) {
  SpeechCheckpointConfig config;
  config.qkv_conv_taps = 3;
  config.ngram_layers = {1};
  config.conv_stages = 3;
  SpeechCheckpoint c = make_speech_checkpoint(config);
  EngineModel model;
  // The model is filled by hand and never bound: these counts are what the position arithmetic
  // works from. They must match the config above, because a different tap, layer or stage count
  // shifts the tensors that follow.
  model.view.qkv_conv_taps = 3;
  model.n_layers = config.decoder_layers;
  model.ngram_layer_count = 1;
  SpeechConfig speech;
  speech.encoder_layer_count = 1;
  speech.conv_stages = 3;
  const SpeechLayout layout = speech_layout(model, speech);
  // Each check adds a tensor's place within its block to the computed block start and compares it
  // with the index recorded under that name. A tensor added to or moved within a block needs both
  // sides changed together.
  EXPECT_EQ(layout.layer_base(1) + 2, c.at("decoder.1.wq"));
  EXPECT_EQ(layout.layer_x(1) + 7, c.at("decoder.1.wgate"));  // 27 tensors per layer
  EXPECT_EQ(layout.layer_x(0) + 12, c.at("decoder.0.mixer"));
  EXPECT_EQ(layout.decoder_mix(), c.at("decoder_mix"));
  EXPECT_EQ(layout.ngram(0) + 3, c.at("ngram.0.taps"));
  EXPECT_EQ(layout.config(), c.at("speech_config"));
  EXPECT_EQ(layout.cross(1) + 9, c.at("cross.1.gate"));
  EXPECT_EQ(layout.encoder(0) + 30, c.at("encoder.0.mixer2"));
  EXPECT_EQ(layout.encoder_mix(), c.at("encoder_mix"));
  // With three stages, index 3 is in use and matches the number in the tensor's name.
  EXPECT_EQ(layout.conv_pointwise(3), c.at("conv.3.pointwise"));
  EXPECT_EQ(layout.conv_projection(), c.at("conv.projection"));
  EXPECT_EQ(layout.filterbank(), c.at("mel_filterbank"));
}

// The two factors multiply back to the width and the second is equal to the first or twice it. An
// even power of two splits evenly, 1024 = 32 x 32; an odd one gives the spare factor of two to the
// second, 2048 = 32 x 64. Width 1 yields 1 and 1.
TEST(SpeechLayout, KroneckerFactors) {
  const uint32_t cases[][3] = {
      {2048, 32, 64}, {1024, 32, 32}, {512, 16, 32}, {32, 4, 8}, {1, 1, 1}};
  for (const auto &c : cases) {
    uint32_t a, b;
    kronecker_factors(c[0], a, b);
    EXPECT_EQ(a, c[1]) << c[0];
    EXPECT_EQ(b, c[2]) << c[0];
  }
}

}  // namespace
}  // namespace velmor
