// Builds complete speech checkpoints for tests, fuzz seeds and benchmarks.
//
// Every tensor of the speech layout is written in order with plausible values: the
// matrices are real group-quantised weights (float matrices rotated with the
// Walsh-Hadamard transform and quantised group by group, so dequantising gives them
// back approximately), the filterbank is a triangular mel filterbank, and the first
// blob is a vocabulary with byte tokens and language tokens. The result keeps the
// writer and the directory index of every named tensor, so a test can change or break
// one tensor and build again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/model/engine_model.h"
#include "tests/support/qelt_writer.h"
#include "tests/support/vocab_writer.h"

namespace velmor::testing {

struct SpeechCheckpointConfig {
  // Decoder and shared dimensions (header values).
  uint32_t d_model = 64;
  uint32_t n_heads = 2;
  uint32_t n_kv_heads = 1;
  uint32_t head_dim = 32;
  uint32_t v_head_dim = 32;
  uint32_t decoder_layers = 2;
  uint32_t stream_count = 2;
  uint32_t mixer_width = 64;
  uint32_t qkv_conv_taps = 0;  // 0 or 3 (any value up to 8 in a text checkpoint)
  uint32_t max_context = 64;
  uint32_t local_window = 0;
  uint64_t global_layer_mask = 0;
  uint32_t kv_bits = 0;
  uint32_t kv_position_cap = 0;
  float rotary_theta = 10000.0f;
  // N-gram memory: layers given by index; the rest of its fields.
  std::vector<uint32_t> ngram_layers;
  uint32_t ngram_rows = 32;
  uint32_t ngram_row_width = 32;
  uint32_t ngram_heads = 2;
  uint32_t ngram_order_groups = 1;
  uint32_t ngram_conv_taps = 2;
  uint32_t ngram_conv_dilation = 1;
  // Audio side (SpeechConfig values).
  uint32_t encoder_layers = 1;
  uint32_t encoder_stream_count = 2;
  uint32_t depthwise_kernel = 5;
  uint32_t conv_channels = 8;
  uint32_t conv_stages = 2;
  uint32_t mel_bands = 16;
  uint32_t fft_size = 64;
  uint32_t window_length = 64;
  uint32_t hop_length = 32;
  // Vocabulary: `vocab_size` entries ending in one <|xx|> token per language.
  uint32_t vocab_size = 384;
  std::vector<std::string> languages = {"en", "de", "fr", "es", "it", "nl", "pl", "ar"};
  int32_t weight_bits = 4;   // 0..5 as in the file; every quantised matrix
  uint32_t extra_blobs = 0;  // further blobs after the vocabulary
  uint32_t seed = 1;
  // A text checkpoint: only the decoder tensors (up to the final decoder norm) and the
  // vocabulary, no SpeechConfig. The three tap tensors of a layer have qkv_conv_taps
  // rows each.
  bool text_only = false;
  uint32_t tokenizer_size = 0;  // header value; when not 0, the vocabulary's size
};

// The decoder part of the default configuration as a text checkpoint.
SpeechCheckpointConfig text_checkpoint_config();

// A decoder and encoder of a plausible real size (about 17 MB at 4 bits).
SpeechCheckpointConfig real_size_speech_config();

struct SpeechCheckpoint {
  QeltWriter writer;
  std::map<std::string, size_t> index;  // tensor name -> directory index
  VocabBlob vocabulary;

  // Directory index of a named tensor; throws for an unknown name. Names:
  // "embedding", "decoder.<l>.<part>" (attn_norm wq wk wv q_taps k_taps v_taps q_norm
  // k_norm wgate wo post_attn_norm attn_gate pre_mixer_norm mixer), "decoder_mix",
  // "mixer_perm1", "mixer_perm2", "ngram.<k>.<part>" (table key value taps),
  // "final_norm", "speech_config", "cross.<l>.<part>" (norm wq wk wv wgate wo q_norm
  // k_norm post_norm gate), "position_gate", "encoder.<e>.<part>" (norm0..norm5 wq wk
  // wv wgate wo q_norm k_norm attn_gate pointwise1 pointwise2 depthwise mixer1
  // mixer2), "encoder_mix", "encoder_final_norm", "conv.stage1",
  // "conv.<s>.depthwise", "conv.<s>.pointwise", "conv.projection", "mel_filterbank",
  // "vocabulary". Blocks ("...mixer", "decoder_mix", "encoder_mix") name their first
  // tensor.
  size_t at(const std::string &name) const;
  std::vector<uint8_t> build() const { return writer.build(); }
};

SpeechCheckpoint make_speech_checkpoint(const SpeechCheckpointConfig &config);
inline std::vector<uint8_t> speech_checkpoint_image(const SpeechCheckpointConfig &config) {
  return make_speech_checkpoint(config).build();
}

// The code levels the builder writes into the extra words (ascending per width).
std::array<float, 28> speech_extra_words();

// Quantises a [rows, cols] float matrix (row-major) into a kind-3 tensor: each group
// of 128 is rotated by the normalised Walsh-Hadamard transform, scaled to the width's
// largest level and rounded to the nearest level.
size_t add_quantized_matrix(QeltWriter &writer, uint32_t rows, uint32_t cols, int32_t bits,
                            std::span<const float> values);

// Triangular mel filterbank, bin-major [fft_size / 2 + 1, bands], 0..8000 Hz.
std::vector<float> mel_filterbank(uint32_t fft_size, uint32_t bands);

// A speech model bound to its own copy of an image, torn down with the owner; `ok` is
// what binding returned. `threads` > 0 restarts the pool with that many threads first.
struct BoundSpeechModel {
  std::unique_ptr<EngineModel> model = std::make_unique<EngineModel>();
  std::vector<uint8_t> image;
  bool ok = false;
  explicit BoundSpeechModel(std::vector<uint8_t> bytes, int32_t threads = 0);
  explicit BoundSpeechModel(const SpeechCheckpointConfig &config, int32_t threads = 0)
      : BoundSpeechModel(speech_checkpoint_image(config), threads) {}
  BoundSpeechModel(const BoundSpeechModel &) = delete;
  BoundSpeechModel &operator=(const BoundSpeechModel &) = delete;
};

}  // namespace velmor::testing
