// The five exported functions: argument checks in their fixed order, the error texts,
// and the guard that keeps every exception and allocation failure inside the engine.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "engine/engine_state.h"
#include "engine/format/owned_bytes.h"
#include "engine/model/binding.h"
#include "engine/transcribe/transcribe.h"
#include "engine/velmor.h"

namespace velmor {
namespace {

constexpr const char *kInvalidModel = "invalid .qelt model";
constexpr const char *kSpeechLoadFailed = "failed to load .qelt speech model";
constexpr const char *kTextLoadFailed = "failed to load .qelt model";
constexpr const char *kNoSpeechModel = "no speech model loaded; pass a Brenvik .qelt to velmor_load";
constexpr const char *kInvalidAudio = "invalid audio";
constexpr const char *kNoOutputBuffer = "no output buffer";

int fail(const char *text) {
  try {
    last_error = text;
  } catch (...) {
    last_error.clear();  // no room even for the text: the -1 still tells
  }
  return -1;
}

// Takes the first blob in tensor order and ignores later ones. The pointer reaches into
// view.tensors, so it must not be used once the view is released.
const TensorView *first_blob(const CheckpointView &view) {
  for (const TensorView &t : view.tensors)
    if (t.kind == kTensorBlob) return &t;
  return nullptr;
}

// The vocabulary is read from a second parse of the engine's copy, whose view is
// released on every way out.
bool load_model_vocabulary(Tokenizer &tokenizer, const OwnedBytes &bytes, uint32_t expected) {
  CheckpointView view;
  bool ok = parse_checkpoint(view, bytes.data.get(), bytes.size);
  const TensorView *blob = ok ? first_blob(view) : nullptr;
  ok = blob != nullptr && load_vocabulary(tokenizer, blob->data, blob->byte_size, expected);
  release_checkpoint_view(view);
  return ok;
}

// Every id from the language token base up to V - 1 must be a "<|xx|>" piece.
bool build_language_codes(EngineModel &model) {
  // Codes are stored in id order, so entry k belongs to token language_token_base + k. A base at
  // or beyond the vocabulary size leaves the list empty and still succeeds.
  const uint32_t vocab = model.view.vocab_size;
  model.language_codes.clear();
  for (uint32_t id = model.language_token_base; id < vocab; ++id) {
    const std::string text = token_to_text(model.tokenizer, static_cast<int32_t>(id));
    if (text.size() < 5 || text[0] != '<' || text[1] != '|') return false;
    // Drops two characters at each end: "<|en|>" has 6, so substr(2, 2) keeps "en". The minimum of
    // 5 above guarantees at least one character in the result.
    model.language_codes.emplace_back(text.substr(2, text.size() - 4));
  }
  return true;
}

// The record owns every buffer, its pool and the file copy; deleting it joins the
// pool and frees all of them.
template <class Model>
void tear_down(Model *&model) {
  delete model;
  // Clears the caller's own pointer through the reference, so a repeated call finds null, on which
  // delete does nothing.
  model = nullptr;
}

int load_speech(const void *data, uint64_t size) {
  // The old model goes first, so that a failure below leaves none loaded.
  tear_down(speech_model);
  ++speech_model_serial;
  EngineModel *model = nullptr;
  try {
    OwnedBytes bytes = copy_bytes(data, size);
    model = new EngineModel;
    init_speech_model(*model);
    // The order matters: binding fills view.vocab_size, which the vocabulary load expects, and the
    // language codes are spelled through the loaded tokenizer. The first failure skips the rest.
    bool ok = bind_speech_model(*model, bytes.data.get(), bytes.size) &&
              load_model_vocabulary(model->tokenizer, bytes, model->view.vocab_size) &&
              build_language_codes(*model);
    if (ok) {
      // Moving passes on the same buffer, so the views bound above keep pointing at live memory,
      // now owned by the model itself.
      model->checkpoint_bytes = std::move(bytes);
      speech_model = model;
      reset_stream_state();
      return 0;
    }
    // The model's views point into `bytes`: tear it down while they are alive.
    tear_down(model);
  } catch (...) {
    tear_down(model);
  }
  return fail(kSpeechLoadFailed);
}

// Follows the ownership steps of load_speech for the other slot. Each loader replaces only its own
// model, so a speech and a text model can be loaded together.
int load_text(const void *data, uint64_t size) {
  tear_down(text_model);
  TextModel *model = nullptr;
  try {
    OwnedBytes bytes = copy_bytes(data, size);
    model = new TextModel;
    init_text_model(*model);
    bool ok = bind_text_model(*model, bytes.data.get(), bytes.size);
    if (ok) {
      // A nonzero tokenizer_size takes precedence over vocab_size as the number of pieces, both
      // for the vocabulary and for the ids indexed below.
      const uint32_t count =
          model->view.tokenizer_size != 0 ? model->view.tokenizer_size : model->view.vocab_size;
      ok = load_model_vocabulary(model->tokenizer, bytes, count);
      if (ok) {
        build_first_byte_index(model->first_byte_index, 256);
        // Groups ids by the first byte of their text, in ascending order because the loop counts
        // up; ids with empty text are left out. The uint8_t cast matters where char is signed:
        // byte 0xC3 would otherwise become -61 instead of 195.
        for (uint32_t id = 0; id < count; ++id) {
          const std::string text = token_to_text(model->tokenizer, static_cast<int32_t>(id));
          if (!text.empty())
            model->first_byte_index[static_cast<uint8_t>(text[0])].push_back(static_cast<int32_t>(id));
        }
      }
    }
    if (ok) {
      model->checkpoint_bytes = std::move(bytes);
      text_model = model;
      return 0;
    }
    tear_down(model);
  } catch (...) {
    tear_down(model);
  }
  return fail(kTextLoadFailed);
}

// Language check shared by the transcription entries; -2 or below means failure.
bool language_ok(const char *language, int32_t &index) {
  index = find_language_index(language);
  return index >= -1;
}

}  // namespace
}  // namespace velmor

using namespace velmor;

// The caller's bytes are parsed here only to choose a loader, which copies them and parses again.
// Input refused at this stage leaves the loaded models in place; once a loader starts, its
// previous model is gone even if the load fails.
extern "C" int velmor_load(const void *data, size_t size) {
  last_error.clear();
  if (data == nullptr || size < 12) return fail(kInvalidModel);
  bool speech = false;
  try {
    CheckpointView probe;
    const bool parsed = parse_checkpoint(probe, static_cast<const uint8_t *>(data), size);
    speech = parsed && is_speech_checkpoint(probe);
    release_checkpoint_view(probe);
    if (!parsed) return fail(kInvalidModel);
  } catch (...) {
    return fail(kInvalidModel);
  }
  return speech ? load_speech(data, size) : load_text(data, size);
}

extern "C" int velmor_transcribe(const float *samples, int n_samples, const char *language,
                                 const char *phrases, int word_timestamps, char *out,
                                 int out_cap) {
  last_error.clear();
  if (speech_model == nullptr) return fail(kNoSpeechModel);
  if (samples == nullptr || n_samples < 0) return fail(kInvalidAudio);
  if (out == nullptr || out_cap <= 0) return fail(kNoOutputBuffer);
  try {
    int32_t index;
    // fail is not called here, so velmor_last_error can report only what the language lookup
    // itself stored after the clear above.
    if (!language_ok(language, index)) return -1;
    const int64_t tokens = transcribe_audio(samples, n_samples, index, phrases,
                                            word_timestamps != 0, "", nullptr, out, out_cap);
    // The 64-bit count is capped at INT32_MAX to fit the int result; a small negative value such
    // as -1 passes unchanged.
    return static_cast<int>(std::min<int64_t>(tokens, INT32_MAX));
  } catch (const std::bad_alloc &) {
    return fail("transcription failed: out of memory");
  } catch (...) {
    return fail("transcription failed");
  }
}

extern "C" int velmor_stream_transcribe_process(const float *samples, int n_samples,
                                                const char *language, const char *phrases,
                                                char *out, int out_cap) {
  last_error.clear();
  if (speech_model == nullptr) return fail(kNoSpeechModel);
  // Unlike velmor_transcribe, which refuses null samples outright, this accepts them when the
  // count is 0, so a call may bring no new audio.
  if (n_samples < 0 || (samples == nullptr && n_samples != 0)) return fail(kInvalidAudio);
  if (out == nullptr || out_cap <= 0) return fail(kNoOutputBuffer);
  try {
    int32_t index;
    if (!language_ok(language, index)) return -1;
    return stream_transcribe_process(samples, n_samples, index, phrases, out, out_cap);
  } catch (const std::bad_alloc &) {
    return fail("stream transcription failed: out of memory");
  } catch (...) {
    return fail("stream transcription failed");
  }
}

extern "C" int velmor_stream_transcribe_stop(char *out, int out_cap) {
  last_error.clear();
  if (speech_model == nullptr) return fail(kNoSpeechModel);
  if (out == nullptr || out_cap <= 0) return fail(kNoOutputBuffer);
  try {
    return stream_transcribe_stop(out, out_cap);
  } catch (const std::bad_alloc &) {
    return fail("stream transcription failed: out of memory");
  } catch (...) {
    return fail("stream transcription failed");
  }
}

// The pointer leads into last_error itself, which the other four entries clear on entry, so the
// text must be copied before the next of those calls. Reading it does not clear it.
extern "C" const char *velmor_last_error(void) { return last_error.c_str(); }
