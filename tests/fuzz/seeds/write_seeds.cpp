// Writes the seed corpora of the fuzz targets: <dir>/<target>/<name>, built by the
// fixture builders so the fuzzers start from valid images.
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/seeds/seed_registry.h"
#include "tests/support/qelt_writer.h"
#include "tests/support/speech_checkpoint.h"

namespace {

namespace fs = std::filesystem;
using velmor::testing::QeltWriter;

void write_seed(const fs::path &dir, const std::string &target, const std::string &name,
                const std::vector<uint8_t> &bytes) {
  fs::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The smallest decoder the layout allows, on top of `base`.
velmor::testing::SpeechCheckpointConfig tiny_decoder(velmor::testing::SpeechCheckpointConfig base) {
  base.d_model = 32;
  base.n_heads = 2;
  base.n_kv_heads = 1;
  base.head_dim = 16;
  base.v_head_dim = 16;
  base.decoder_layers = 1;
  base.stream_count = 1;
  base.mixer_width = 32;
  return base;
}

// Speech checkpoints seed the loader and every target that runs the network on what
// binds.
void write_speech_seed(const fs::path &dir, const std::string &name,
                       const std::vector<uint8_t> &bytes) {
  for (const char *target : {"fuzz_speech_load", "fuzz_audio_front", "fuzz_encoder", "fuzz_decode_step"})
    write_seed(dir, target, name, bytes);
}

void container_seeds(const fs::path &dir) {
  QeltWriter empty;
  write_seed(dir, "fuzz_load", "empty_directory", empty.build());

  QeltWriter kinds;
  const uint32_t dims[] = {2, 3};
  const float values[] = {1, 2, 3, 4, 5, 6};
  kinds.add_fp16(dims, values);
  kinds.add_f32(dims, values);
  kinds.add_quantized_filled(3, 200, 0);
  kinds.add_quantized_filled(2, 128, 3);
  kinds.add_quantized_filled(2, 256, 5);
  const uint8_t blob[] = {'<', '|', 'e', 'n', '|', '>'};
  kinds.add_blob(blob);
  write_seed(dir, "fuzz_load", "every_kind", kinds.build());

  kinds.add_speech_config();
  write_seed(dir, "fuzz_load", "speech_kind", kinds.build());

  QeltWriter ngram;
  velmor::testing::set_ngram_header(ngram.header);
  write_seed(dir, "fuzz_load", "ngram_header", ngram.build());
}

// Complete speech checkpoints in small configurations, so that mutations reach the
// layout check, the binding and the vocabulary rather than stopping in the container.
void speech_load_seeds(const fs::path &dir) {
  using velmor::testing::SpeechCheckpointConfig;
  using velmor::testing::speech_checkpoint_image;
  SpeechCheckpointConfig tiny = tiny_decoder(SpeechCheckpointConfig{});
  tiny.encoder_layers = 1;
  tiny.encoder_stream_count = 1;
  tiny.depthwise_kernel = 3;
  tiny.conv_channels = 4;
  tiny.conv_stages = 1;
  tiny.mel_bands = 8;
  tiny.fft_size = 16;
  tiny.window_length = 16;
  tiny.hop_length = 8;
  tiny.vocab_size = 340;
  tiny.languages = {"en", "de"};
  write_speech_seed(dir, "tiny", speech_checkpoint_image(tiny));

  SpeechCheckpointConfig taps = tiny;
  taps.qkv_conv_taps = 3;
  taps.decoder_layers = 2;
  taps.stream_count = 2;
  taps.local_window = 16;
  taps.global_layer_mask = 1;
  taps.kv_bits = 2;
  write_speech_seed(dir, "taps_window_kv2", speech_checkpoint_image(taps));

  SpeechCheckpointConfig ngram = tiny;
  ngram.decoder_layers = 2;
  ngram.ngram_layers = {1};
  ngram.ngram_rows = 8;
  ngram.ngram_row_width = 16;
  ngram.conv_stages = 2;
  ngram.weight_bits = 1;
  write_speech_seed(dir, "ngram_one_bit", speech_checkpoint_image(ngram));

  SpeechCheckpointConfig ternary = tiny;
  ternary.weight_bits = 5;
  ternary.encoder_layers = 2;
  ternary.encoder_stream_count = 2;
  ternary.extra_blobs = 1;
  write_speech_seed(dir, "ternary_two_encoders", speech_checkpoint_image(ternary));

  write_speech_seed(dir, "default", speech_checkpoint_image(SpeechCheckpointConfig{}));
}

// Complete text checkpoints (decoder tensors and vocabulary, no SpeechConfig), so
// that mutations reach the text layout check and its binding.
void text_load_seeds(const fs::path &dir) {
  using velmor::testing::speech_checkpoint_image;
  using velmor::testing::SpeechCheckpointConfig;
  SpeechCheckpointConfig tiny = tiny_decoder(velmor::testing::text_checkpoint_config());
  tiny.vocab_size = 340;
  tiny.languages = {"en"};
  write_seed(dir, "fuzz_load", "text_tiny", speech_checkpoint_image(tiny));

  SpeechCheckpointConfig taps = tiny;
  taps.qkv_conv_taps = 2;
  taps.decoder_layers = 2;
  taps.ngram_layers = {1};
  taps.ngram_rows = 8;
  taps.ngram_row_width = 16;
  taps.tokenizer_size = 336;
  taps.kv_bits = 2;
  write_seed(dir, "fuzz_load", "text_taps_ngram", speech_checkpoint_image(taps));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  container_seeds(dir);
  speech_load_seeds(dir);
  text_load_seeds(dir);
  brenvik::fuzzing::write_registered_seeds(dir);
  return 0;
}
