/*
 * Defines the engine's globals and the small helpers that clear the stream, look up a language,
 * hand text to C callers and recognise a speech checkpoint.
 */
#include "engine/engine_state.h"

#include <algorithm>
#include <cstring>

#include "engine/format/byte_reader.h"

namespace velmor {

EngineModel *speech_model = nullptr;
TextModel *text_model = nullptr;
uint64_t speech_model_serial = 0;

std::string last_error;
std::vector<float> stream_audio;
StreamWords stream_words;
double stream_start_time = 0.0;
int32_t stream_language = -1;

void reset_stream_state() {
  // clear() keeps the audio buffer's allocation for the next stream, whereas swapping with an
  // empty temporary releases a word list's storage.
  stream_audio.clear();
  std::vector<EngineWord>().swap(stream_words.committed_words);
  std::vector<EngineWord>().swap(stream_words.pending_words);
  std::vector<EngineWord>().swap(stream_words.pass_words);
  stream_words.commit_time = 0.0;
  stream_start_time = 0.0;
  stream_language = -1;
}

int32_t find_language_index(const char *code) {
  if (code == nullptr || *code == '\0') return -1;
  const std::string_view wanted(code);
  // Needs a loaded speech model; the null and empty codes have returned before this dereference.
  const auto &codes = speech_model->language_codes;
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == wanted) return static_cast<int32_t>(i);
  last_error = "unknown language ";
  last_error += wanted;
  return -2;
}

void write_output(std::string_view text, char *out, int32_t out_cap) {
  // One byte is held back for the NUL: with out_cap 4, "hello" becomes "hel".
  const size_t n = std::min(text.size(), static_cast<size_t>(out_cap) - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool is_speech_checkpoint(const CheckpointView &view) {
  for (const TensorView &t : view.tensors) {
    // The first one-dimensional float tensor of this length decides; later candidates are not
    // looked at.
    if (t.kind == kTensorF32 && t.rank == 1 && t.dims[0] == kSpeechConfigValues) {
      // The parser has checked that the 13 values are there.
      return read_f32(t.data) == kSpeechConfigMarker &&
             read_f32(t.data + 4 * kSpeechConfigSampleRateIndex) == kSpeechConfigSampleRate;
    }
  }
  return false;
}

}  // namespace velmor
