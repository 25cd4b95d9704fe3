/*
 * Checks text-only checkpoints: how they load beside a speech model, which files are refused, and
 * whether their decoder binds exactly as in a speech checkpoint. Tests on the TextLoad fixture go
 * through velmor_load and the global text_model and speech_model, which the fixture clears before
 * and after each test. The others bind a private model through BoundText or BoundSpeech and leave
 * the globals alone. One case type, TextCase, drives both the load table and the comparison of the
 * two bindings.
 */
#include "engine/format/text_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/engine_state.h"
#include "engine/format/decoder_binding.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "engine/velmor.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {
using namespace velmor::testing;

constexpr const char *kTextLoadFailed = "failed to load .qelt model";
constexpr const char *kNoSpeechModel =
    "no speech model loaded; pass a Brenvik .qelt to velmor_load";

// Each test starts and ends with no model loaded, whatever ran before it in the
// process.
void unload_models() {
  // Deleting a null pointer does nothing, so this works whichever models are loaded. Both pointers
  // must then be reset, or the call in TearDown would delete the same model twice.
  delete speech_model;
  speech_model = nullptr;
  delete text_model;
  text_model = nullptr;
}

class TextLoad : public ::testing::Test {
 protected:
  void SetUp() override { unload_models(); }
  void TearDown() override { unload_models(); }
};

int load(const std::vector<uint8_t> &image) { return velmor_load(image.data(), image.size()); }

// velmor_transcribe on a short silent clip: -1 without a speech model, else the
// token count of a (silent) transcript.
int transcribe_silence() {
  const std::vector<float> samples(1600, 0.0f);
  char out[512];
  return velmor_transcribe(samples.data(), static_cast<int>(samples.size()), "en", nullptr, 0, out,
                           sizeof out);
}

// Keeps the image next to the model because bound tensors point into it; the bytes must live as
// long as the model is used. The constructor binds the member, as the parameter is empty after the
// move. init_text_model has to run before bind_text_model.
struct BoundText {
  std::unique_ptr<TextModel> model = std::make_unique<TextModel>();
  std::vector<uint8_t> image;
  bool ok = false;
  explicit BoundText(std::vector<uint8_t> bytes) : image(std::move(bytes)) {
    init_text_model(*model);
    ok = bind_text_model(*model, image.data(), image.size());
  }
};

// The speech counterpart, with the same order of calls and the same need to keep the image alive.
struct BoundSpeech {
  std::unique_ptr<EngineModel> model = std::make_unique<EngineModel>();
  std::vector<uint8_t> image;
  bool ok = false;
  explicit BoundSpeech(std::vector<uint8_t> bytes) : image(std::move(bytes)) {
    init_speech_model(*model);
    ok = bind_speech_model(*model, image.data(), image.size());
  }
};

// Overwrites one element in place before the image is built. The tensor must hold 32-bit floats,
// and element is not checked against its length.
void set_f32(SpeechCheckpoint &c, const std::string &name, size_t element, float value) {
  std::memcpy(c.writer.tensors[c.at(name)].data.data() + 4 * element, &value, 4);
}

// Reads the stored 16-bit value through memcpy because the byte buffer promises no alignment for
// uint16_t. It gives the expected value without going through the engine's binding.
float fp16_element(const SpeechCheckpoint &c, const std::string &name, size_t element) {
  uint16_t h;
  std::memcpy(&h, c.writer.tensors[c.at(name)].data.data() + 2 * element, 2);
  return half_to_float(h);
}

// ---- Loading through the C interface ----

TEST_F(TextLoad, DecoderOnlyCheckpointLoadsAsText) {
  const SpeechCheckpoint c = make_speech_checkpoint(text_checkpoint_config());
  const std::vector<uint8_t> image = c.build();
  // Exactly tensors 0 .. F+12 and the vocabulary: L = 2 layers of 24, Q = 48, F = 48.
  ASSERT_EQ(c.writer.tensors.size(), 48u + 13u + 1u);
  // F + 12 with F = 48: the final norm is the last decoder tensor, and only the vocabulary, at
  // index 61, follows it.
  EXPECT_EQ(c.at("final_norm"), 60u);

  ASSERT_EQ(load(image), 0) << velmor_last_error();
  EXPECT_STREQ(velmor_last_error(), "");
  ASSERT_NE(text_model, nullptr);
  EXPECT_EQ(speech_model, nullptr);
  EXPECT_EQ(text_model->decoder_layers.size(), 2u);
  EXPECT_EQ(text_model->active_layers, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(text_model->tokenizer.pieces.size(), 384u);
  EXPECT_EQ(text_model->first_byte_index.size(), 256u);
  EXPECT_EQ(text_model->pool.thread_count, default_pool_thread_count());
  EXPECT_EQ(text_model->checkpoint_bytes.size, image.size());
  // The view refers to the model's own buffer and not to the caller's, which is why other tests
  // here can pass a temporary image to load and use the model afterwards.
  EXPECT_EQ(text_model->view.image, text_model->checkpoint_bytes.data.get());
  EXPECT_EQ(text_model->final_norm, &text_model->view.tensors[60]);

  // A text model is no speech model.
  EXPECT_EQ(transcribe_silence(), -1);
  EXPECT_STREQ(velmor_last_error(), kNoSpeechModel);
}

TEST_F(TextLoad, ModelsOfEachKindReplaceOnlyTheirOwn) {
  const std::vector<uint8_t> speech = speech_checkpoint_image(SpeechCheckpointConfig{});
  ASSERT_EQ(load(speech), 0) << velmor_last_error();
  // Kept so that later checks compare the address. The same address means the speech model was
  // left alone and not rebuilt.
  EngineModel *const loaded_speech = speech_model;

  // A text load leaves the speech model loaded and usable.
  ASSERT_EQ(load(speech_checkpoint_image(text_checkpoint_config())), 0) << velmor_last_error();
  EXPECT_EQ(speech_model, loaded_speech);
  // Runs the speech model instead of only checking its pointer, so a text load that disturbed
  // anything it depends on would show up here.
  EXPECT_GE(transcribe_silence(), 0) << velmor_last_error();
  EXPECT_EQ(text_model->d_model, 64u);

  // A second text checkpoint replaces the first.
  SpeechCheckpointConfig wider = text_checkpoint_config();
  wider.d_model = 128;
  wider.mixer_width = 128;
  wider.decoder_layers = 3;
  ASSERT_EQ(load(speech_checkpoint_image(wider)), 0) << velmor_last_error();
  ASSERT_NE(text_model, nullptr);
  EXPECT_EQ(text_model->d_model, 128u);
  EXPECT_EQ(text_model->decoder_layers.size(), 3u);
  EXPECT_EQ(speech_model, loaded_speech);
  // Taken after the second text load, since the first text model no longer exists by then.
  const TextModel *const loaded_text = text_model;

  // A speech load, good or failed, leaves the text model in place.
  ASSERT_EQ(load(speech), 0) << velmor_last_error();
  EXPECT_EQ(text_model, loaded_text);
  std::vector<uint8_t> bad_speech = speech;
  patch_u32(bad_speech, field::qkv_conv_taps, 2);
  EXPECT_EQ(load(bad_speech), -1);
  EXPECT_STREQ(velmor_last_error(), "failed to load .qelt speech model");
  // The good speech model loaded just before is gone as well: a failed load does not fall back to
  // the previous model of its kind.
  EXPECT_EQ(speech_model, nullptr);
  EXPECT_EQ(text_model, loaded_text);
  EXPECT_EQ(text_model->d_model, 128u);

  // The next successful call empties the error text.
  ASSERT_EQ(load(speech_checkpoint_image(text_checkpoint_config())), 0);
  EXPECT_STREQ(velmor_last_error(), "");

  // A failed text load leaves no text model and the speech side alone.
  ASSERT_EQ(load(speech), 0);
  EngineModel *const again = speech_model;
  SpeechCheckpoint broken = make_speech_checkpoint(text_checkpoint_config());
  // With a mixer width of 64 the indices run from 0 to 63, so 64 is the first value refused.
  set_f32(broken, "mixer_perm1", 0, 64.0f);
  EXPECT_EQ(load(broken.build()), -1);
  EXPECT_STREQ(velmor_last_error(), kTextLoadFailed);
  EXPECT_EQ(text_model, nullptr);
  EXPECT_EQ(speech_model, again);
}

// configure runs before the checkpoint is made, so header and tensors follow it together. mutate
// runs afterwards and can make them disagree, which is how most failing rows are produced. Either
// may be null in the load table.
struct TextCase {
  const char *name;
  std::function<void(SpeechCheckpointConfig &)> configure;
  std::function<void(SpeechCheckpoint &)> mutate;
  bool loads;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one from TextLoad.
class TextLoadCases : public TextLoad, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextLoadCases, LoadsOrFails) {
  const TextCase &tc = GetParam();
  SpeechCheckpointConfig config = text_checkpoint_config();
  if (tc.configure) tc.configure(config);
  SpeechCheckpoint c = make_speech_checkpoint(config);
  if (tc.mutate) tc.mutate(c);
  const int rc = load(c.build());
  if (tc.loads) {
    EXPECT_EQ(rc, 0) << velmor_last_error();
    ASSERT_NE(text_model, nullptr);
    // Compared with the config after configure has run, so rows that change the layer count are
    // checked against their own number.
    EXPECT_EQ(text_model->decoder_layers.size(), config.decoder_layers);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(velmor_last_error(), kTextLoadFailed);
    EXPECT_EQ(text_model, nullptr);
  }
}

// The tap rows show the rule on both sides: 2, 3 or 8 taps load when header and tensors agree, and
// 3 rows under a header of 2, or 2 rows under a header of 0, fail. SmallerTokenizer loads a
// 360-entry vocabulary because the header states 360; with that field at 0 the same vocabulary is
// refused.
const TextCase kTextCases[] = {
    {"Plain", nullptr, nullptr, true},
    {"TwoTapsPerLayer", [](auto &c) { c.qkv_conv_taps = 2; }, nullptr, true},
    {"EightTaps", [](auto &c) { c.qkv_conv_taps = 8; }, nullptr, true},
    {"SpeechStyleTaps", [](auto &c) { c.qkv_conv_taps = 3; }, nullptr, true},
    // The tap tensors must have as many rows as the header says.
    {"TapRowsDisagree", [](auto &c) { c.qkv_conv_taps = 3; },
     [](auto &c) { c.writer.header.qkv_conv_taps = 2; }, false},
    {"TapsWithoutHeader", [](auto &c) { c.qkv_conv_taps = 2; },
     [](auto &c) { c.writer.header.qkv_conv_taps = 0; }, false},
    {"NgramLayersWindowKvBits",
     [](auto &c) {
       c.decoder_layers = 3;
       c.ngram_layers = {0, 2};
       c.local_window = 32;
       // Mask 2 sets bit 1, so layer 1 is global while layers 0 and 2 use the window of 32.
       c.global_layer_mask = 2;
       c.kv_bits = 3;
     },
     nullptr, true},
    {"SmallerTokenizer", [](auto &c) { c.tokenizer_size = 360; }, nullptr, true},
    {"TokenizerSizeNotTheVocabulary", [](auto &c) { c.tokenizer_size = 360; },
     [](auto &c) { c.writer.header.tokenizer_size = 0; }, false},
    {"PermutationValueM", nullptr, [](auto &c) { set_f32(c, "mixer_perm1", 5, 64.0f); }, false},
    {"PermutationValueMinusOne", nullptr, [](auto &c) { set_f32(c, "mixer_perm2", 0, -1.0f); },
     false},
    {"PermutationNaN", nullptr,
     [](auto &c) { set_f32(c, "mixer_perm2", 3, std::numeric_limits<float>::quiet_NaN()); }, false},
    {"PermutationMinusHalfReadsAsZero", nullptr,
     [](auto &c) { set_f32(c, "mixer_perm1", 7, -0.5f); }, true},
    {"NoVocabulary", nullptr, [](auto &c) { c.writer.tensors.pop_back(); }, false},
    {"VocabularyOneShort", nullptr,
     [](auto &c) {
       c.vocabulary.entries.pop_back();
       c.writer.tensors[c.at("vocabulary")].data = c.vocabulary.build();
     },
     false},
    {"NoFinalNorm", nullptr,
     [](auto &c) { c.writer.tensors.erase(c.writer.tensors.begin() + c.at("final_norm")); }, false},
    {"EmbeddingRowsOff", nullptr, [](auto &c) { c.writer.header.vocab_size = 383; }, false},
    // Whatever follows the final decoder norm is not read.
    {"TensorsAfterTheDecoder", nullptr,
     [](auto &c) {
       // One tensor of each storage form, added behind the vocabulary. The vocabulary is then no
       // longer the last tensor and must still be found.
       const float values[3] = {1, 2, 3};
       const uint32_t dims[1] = {3};
       c.writer.add_fp16(dims, values);
       c.writer.add_f32(dims, values);
       c.writer.add_quantized_filled(2, 128, 4);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextLoadCases, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every decoder tensor is required: dropping any one shifts the rest out of place.
TEST_F(TextLoad, EveryDecoderTensorIsRequired) {
  SpeechCheckpointConfig config = text_checkpoint_config();
  // An n-gram layer and taps bring in the tensors that a plain decoder lacks, so the loop covers
  // those as well.
  config.ngram_layers = {1};
  config.qkv_conv_taps = 2;
  const SpeechCheckpoint c = make_speech_checkpoint(config);
  // The final norm has the highest index of the decoder tensors, so its index plus one is their
  // count. The vocabulary behind it is left to the load table.
  const size_t decoder_tensors = c.at("final_norm") + 1;
  for (size_t i = 0; i < decoder_tensors; ++i) {
    // A fresh copy for each round, so exactly one tensor is missing each time.
    SpeechCheckpoint dropped = c;
    dropped.writer.tensors.erase(dropped.writer.tensors.begin() + static_cast<ptrdiff_t>(i));
    EXPECT_EQ(load(dropped.build()), -1) << "without tensor " << i;
    EXPECT_EQ(text_model, nullptr);
  }
  // The control: the complete checkpoint loads, so each failure above is due to the missing
  // tensor.
  ASSERT_EQ(load(c.build()), 0) << velmor_last_error();
}

// ---- Binding ----

TEST(TextBind, TapsAreStoredTapByTap) {
  SpeechCheckpointConfig config = text_checkpoint_config();
  config.qkv_conv_taps = 2;
  const SpeechCheckpoint c = make_speech_checkpoint(config);
  BoundText b(c.build());
  ASSERT_TRUE(b.ok);
  const TextModel &m = *b.model;
  EXPECT_EQ(m.qkv_conv_taps, 2);
  const size_t q = 2 * 32, k = 32, v = 32, width = q + k + v;  // h = 2, kv = 1, hd = vd = 32
  ASSERT_EQ(m.qkv_tap_store.size(), 2 * 2 * width);
  for (uint32_t l = 0; l < 2; ++l) {
    const std::string p = "decoder." + std::to_string(l) + ".";
    const float *store = m.decoder_layers[l].qkv_taps;
    // Each layer owns 2 taps x 128 values, so layer 1 starts at 256 in a store of 512.
    ASSERT_EQ(store, m.qkv_tap_store.data() + l * 2 * width);
    for (size_t tap = 0; tap < 2; ++tap) {
      // A row joins the same tap of three tensors: q in 0 to 63, k in 64 to 95 and v in 96 to 127.
      // For tap 1 the last value, row[127], comes from v_taps element 32 + 31 = 63.
      const float *row = store + tap * width;
      EXPECT_EQ(row[0], fp16_element(c, p + "q_taps", tap * q));
      EXPECT_EQ(row[q - 1], fp16_element(c, p + "q_taps", tap * q + q - 1));
      EXPECT_EQ(row[q], fp16_element(c, p + "k_taps", tap * k));
      EXPECT_EQ(row[q + k + v - 1], fp16_element(c, p + "v_taps", tap * v + v - 1));
    }
  }
  BoundText plain(speech_checkpoint_image(text_checkpoint_config()));
  ASSERT_TRUE(plain.ok);
  EXPECT_TRUE(plain.model->qkv_tap_store.empty());
  // Without taps the pointer is null, so code that uses it has to test for that first.
  EXPECT_EQ(plain.model->decoder_layers[0].qkv_taps, nullptr);
}

TEST(TextBind, InitSetsScalesAndPositionMarker) {
  TextModel m;
  init_text_model(m);
  EXPECT_EQ(m.kv_level_scale, 1.0f);
  for (float s : m.codebook_scale) EXPECT_EQ(s, 1.0f);
  // The marker starts at -2, which is neither a position nor the one directly before position 0,
  // as -1 would be.
  EXPECT_EQ(m.angle_last_position, -2);
  EXPECT_EQ(m.pool.thread_count, default_pool_thread_count());
}

// The text binding of a decoder gives exactly what the speech binding of the same
// decoder tensors gives.
class TextMatchesSpeech : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextMatchesSpeech, DecoderRecords) {
  SpeechCheckpointConfig config;
  // Called without a null check, unlike in TextLoadCases. Calling an empty std::function throws,
  // which is why the Plain row below has a lambda that does nothing. mutate and loads are not used
  // here.
  GetParam().configure(config);
  SpeechCheckpointConfig text_config = config;
  // The only difference between the two configs, so any mismatch below comes from the binding and
  // not from the data.
  text_config.text_only = true;
  BoundSpeech s(speech_checkpoint_image(config));
  BoundText t(speech_checkpoint_image(text_config));
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(t.ok);
  const EngineModel &a = *s.model;
  const TextModel &b = *t.model;

  EXPECT_EQ(a.active_layers, b.active_layers);
  EXPECT_EQ(a.kv_bits, b.kv_bits);
  EXPECT_EQ(a.kv_global_capacity, b.kv_global_capacity);
  EXPECT_EQ(a.kv_window, b.kv_window);
  EXPECT_EQ(a.kv_max_positions, b.kv_max_positions);
  EXPECT_EQ(a.kv_local_capacity, b.kv_local_capacity);
  EXPECT_EQ(a.kv_level_scale, b.kv_level_scale);
  // memcmp compares the contents of these plain arrays; EXPECT_EQ on them would compare two
  // addresses, which always differ between models. It also demands identical bits, not just close
  // values.
  EXPECT_EQ(std::memcmp(a.kv_thresholds, b.kv_thresholds, sizeof a.kv_thresholds), 0);
  EXPECT_EQ(a.weight_codebooks, b.weight_codebooks);
  EXPECT_EQ(std::memcmp(a.codebook_i8, b.codebook_i8, sizeof a.codebook_i8), 0);
  EXPECT_EQ(std::memcmp(a.codebook_scale, b.codebook_scale, sizeof a.codebook_scale), 0);
  EXPECT_EQ(std::memcmp(a.codebook_offset, b.codebook_offset, sizeof a.codebook_offset), 0);
  EXPECT_EQ(a.rotary_freq, b.rotary_freq);
  EXPECT_EQ(a.rotary_cos, b.rotary_cos);
  EXPECT_EQ(a.rotary_sin, b.rotary_sin);
  EXPECT_EQ(a.decoder_mix_codes, b.decoder_mix_codes);
  EXPECT_EQ(a.decoder_mix_scales, b.decoder_mix_scales);
  EXPECT_EQ(a.kron_a, b.kron_a);
  EXPECT_EQ(a.kron_b, b.kron_b);
  EXPECT_EQ(a.mixer_perm1, b.mixer_perm1);
  EXPECT_EQ(a.mixer_perm2, b.mixer_perm2);
  EXPECT_EQ(a.qkv_tap_store, b.qkv_tap_store);
  // The speech arena holds the decoder blocks first, then the encoder's.
  ASSERT_LE(b.mixer_arena.size(), a.mixer_arena.size());
  // Equal over the text model's whole length, so only what lies behind it in the speech arena may
  // differ.
  EXPECT_TRUE(std::equal(b.mixer_arena.begin(), b.mixer_arena.end(), a.mixer_arena.begin()));

  ASSERT_EQ(a.decoder_layers.size(), b.decoder_layers.size());
  // The two models have separate tensor tables, so addresses cannot be compared directly. The
  // position in the table can, because the decoder tensors have the same indices in both files.
  const auto index_a = [&](const TensorView *v) { return v - a.view.tensors.data(); };
  const auto index_b = [&](const TensorView *v) { return v - b.view.tensors.data(); };
  for (size_t l = 0; l < b.decoder_layers.size(); ++l) {
    const DecoderLayerWeights &x = a.decoder_layers[l];
    const TextLayerWeights &y = b.decoder_layers[l];
    EXPECT_EQ(x.attn_gate, y.attn_gate);
    EXPECT_EQ(index_a(x.wq), index_b(y.wq));
    EXPECT_EQ(index_a(x.wo), index_b(y.wo));
    EXPECT_EQ(index_a(x.pre_mixer_norm), index_b(y.pre_mixer_norm));
    // Arena pointers are compared as distances from each model's own arena start, for the same
    // reason.
    EXPECT_EQ(x.mixer.router_basis - a.mixer_arena.data(),
              y.mixer.router_basis - b.mixer_arena.data());
    EXPECT_EQ(x.stream_mix.proj_res - a.decoder_mix_codes.data(),
              y.stream_mix.proj_res - b.decoder_mix_codes.data());
    // Two bytes are one 16-bit float, the first value of each. The pointers lead into different
    // images, so the bytes are compared.
    EXPECT_EQ(std::memcmp(x.stream_mix.alpha_post, y.stream_mix.alpha_post, 2), 0);
    EXPECT_EQ(std::memcmp(x.stream_mix.bias_res, y.stream_mix.bias_res, 2), 0);
  }
  ASSERT_EQ(a.ngram_memories.size(), b.ngram_memories.size());
  for (size_t k = 0; k < b.ngram_memories.size(); ++k) {
    EXPECT_EQ(a.ngram_memories[k].taps, b.ngram_memories[k].taps);
    EXPECT_EQ(index_a(a.ngram_memories[k].table), index_b(b.ngram_memories[k].table));
  }
  EXPECT_EQ(index_a(a.final_norm), index_b(b.final_norm));

  // The row routines of both models agree on the same tensor.
  const TensorView &wq_a = *a.decoder_layers[0].wq;
  const TensorView &wq_b = *b.decoder_layers[0].wq;
  std::vector<float> ra(wq_a.dims[1]), rb(wq_b.dims[1]);
  dequantize_row(code_levels(a), wq_a, 1, ra.data());
  dequantize_row(code_levels(b), wq_b, 1, rb.data());
  EXPECT_EQ(ra, rb);
  // Twice the size needed, because the rows are written from row dims[0] onward. For a 64 x 64
  // tensor that is 8192 codes with the result in the upper 4096. The lower half stays 0 in both
  // buffers, so a write at the wrong row would upset the comparison only if the models differed in
  // it.
  std::vector<int8_t> ca(2 * wq_a.dims[0] * wq_a.dims[1]), cb(ca.size());
  std::vector<float> sa(2 * wq_a.dims[0]), sb(sa.size());
  requantize_rows_int8(code_levels(a), wq_a, ca, sa, wq_a.dims[0]);
  requantize_rows_int8(code_levels(b), wq_b, cb, sb, wq_b.dims[0]);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(sa, sb);
}

const TextCase kMatchCases[] = {
    {"Plain", [](auto &) {}, nullptr, true},
    {"TapsWindowTwoBitKv",
     [](auto &c) {
       c.qkv_conv_taps = 3;
       c.local_window = 16;
       // Only layer 0 is global, so both ring kinds occur in the plan that is compared.
       c.global_layer_mask = 1;
       c.kv_bits = 2;
     },
     nullptr, true},
    {"NgramThreeBitWeights",
     [](auto &c) {
       c.decoder_layers = 5;
       // Two memories in a model of five layers, so their order and their taps are compared and
       // not just a single entry.
       c.ngram_layers = {1, 3};
       c.weight_bits = 3;
       c.kv_bits = 4;
       c.stream_count = 1;
     },
     nullptr, true},
    {"TernaryCappedPlan",
     [](auto &c) {
       c.weight_bits = 5;
       // Far below the context of 512, so the cap and not the context limits the plan.
       c.kv_position_cap = 100;
       c.max_context = 512;
       c.mixer_width = 128;
     },
     nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Configs, TextMatchesSpeech, ::testing::ValuesIn(kMatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A bound text model runs every layer, in order.
TEST(TextBind, AllLayersActive) {
  const BoundText b(speech_checkpoint_image(text_checkpoint_config()));
  ASSERT_TRUE(b.ok);
  std::vector<int32_t> all(b.model->n_layers);
  for (size_t l = 0; l < all.size(); ++l) all[l] = static_cast<int32_t>(l);
  EXPECT_EQ(b.model->active_layers, all);
  std::vector<int32_t> spread;
  // Calls the spread selection directly with a count of 3. It gives the same layers as the 5-layer
  // row of SelectSpreadLayers and, unlike the text model above, leaves some out.
  ASSERT_TRUE(spread_layer_order(5, 3, spread));
  EXPECT_EQ(spread, (std::vector<int32_t>{0, 2, 4}));
}

// ---- First-byte index ----

TEST_F(TextLoad, FirstByteIndexListsEveryTokenWithText) {
  SpeechCheckpoint c = make_speech_checkpoint(text_checkpoint_config());
  ASSERT_EQ(load(c.build()), 0) << velmor_last_error();
  const TextModel &m = *text_model;
  const auto &index = m.first_byte_index;
  ASSERT_EQ(index.size(), 256u);

  // Together the checks prove that each token with text is listed exactly once. Ids rise strictly
  // within a bucket, so none repeats there; a text has one first byte, so none sits in two
  // buckets; and the total equals the number of tokens with text.
  size_t listed = 0;
  for (size_t byte = 0; byte < 256; ++byte) {
    for (size_t i = 0; i < index[byte].size(); ++i) {
      const int32_t id = index[byte][i];
      const std::string text = token_to_text(m.tokenizer, id);
      ASSERT_FALSE(text.empty()) << id;
      // Plain char may be signed, and then a byte such as 0xC3 would be negative and never equal
      // its bucket number.
      EXPECT_EQ(static_cast<uint8_t>(text[0]), byte) << id;
      if (i > 0) {
        EXPECT_LT(index[byte][i - 1], id);
      }
    }
    listed += index[byte].size();
  }
  size_t with_text = 0;
  for (uint32_t id = 0; id < 384; ++id)
    with_text += !token_to_text(m.tokenizer, static_cast<int32_t>(id)).empty();
  EXPECT_EQ(listed, with_text);

  // The silent <unk> (id 2) has no text; the marker reads as a space; byte tokens at
  // and above 0x80 land in their own bucket.
  for (const auto &bucket : index) EXPECT_EQ(std::count(bucket.begin(), bucket.end(), 2), 0);
  // The marker is one character but three bytes in UTF-8, and the length passed is in bytes. Its
  // text is a space, so it is looked up under that byte and not under 0xE2.
  const int32_t marker = piece_to_id(m.tokenizer, "\xE2\x96\x81", 3);
  EXPECT_NE(std::find(index[' '].begin(), index[' '].end(), marker), index[' '].end());
  const int32_t byte_c3 = piece_to_id(m.tokenizer, "<0xC3>", 6);
  // Checked first, so that a missing piece is reported as such and not as an error in the index.
  ASSERT_GE(byte_c3, 0);
  EXPECT_NE(std::find(index[0xC3].begin(), index[0xC3].end(), byte_c3), index[0xC3].end());
}

TEST(TextBind, FirstByteIndexStartsEmpty) {
  // Starts with three buckets that already hold ids, to show that the call replaces old contents
  // and size instead of adding to them.
  std::vector<std::vector<int32_t>> index(3, {1, 2});
  build_first_byte_index(index, 256);
  ASSERT_EQ(index.size(), 256u);
  for (const auto &bucket : index) EXPECT_TRUE(bucket.empty());
}

}  // namespace
}  // namespace velmor
