// What the beam search and the word-timing pass need of the model: its token ids and
// limits, the texts of its tokens, and the decoder with its per-beam caches, reached
// through plain callables. In the engine they are bound to the decoder step and the KV
// state operations of the loaded model; tests bind them to scripted logits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmor {

struct SearchVocabulary {
  int32_t vocab_size = 0;
  int32_t max_context = 0;
  // Ids from here to vocab_size - 1 are the language tokens; the text tokens lie below.
  int32_t language_token_base = 0;
  int32_t start_token = 0;
  int32_t end_token = 0;
  // Seconds per encoder frame.
  double frame_seconds = 0.0;
  // Text of one token, the word-start marker turned into a space (token_to_text).
  std::function<std::string(int32_t)> token_text;
};

// The prompt's language token; saturated so that no index can overflow.
inline int32_t language_token_of(const SearchVocabulary &vocabulary, int32_t language) {
  const int64_t id = static_cast<int64_t>(vocabulary.language_token_base) + language;
  return static_cast<int32_t>(std::clamp<int64_t>(id, INT32_MIN, INT32_MAX));
}

struct SearchDecoder {
  // Starts a decode on the model's current cache for `length` positions.
  std::function<void(int32_t length)> reset_cache;
  // Number of per-beam cache states the model keeps; they persist between passes.
  std::function<int32_t()> slot_count;
  // Appends a new empty cache state and returns its slot.
  std::function<int32_t()> add_slot;
  // Exchanges the model's current cache with the state of `slot`.
  std::function<void(int32_t slot)> swap_slot;
  // Makes slot `to` a copy of slot `from`, whose first `positions` positions are written.
  std::function<void(int32_t from, int32_t to, int32_t positions)> clone_slot;
  // One decoder step at `position` for every listed slot: each slot's token history is
  // cut or zero-extended to `position` entries and its input token appended, then the
  // decoder runs once for all of them. `logits` receives vocab_size values per slot, in
  // list order. With a capture vector, the step appends the cross-attention weights of
  // the upper decoder layers: every query head over the encoder frames.
  std::function<void(std::span<const int32_t> slots, std::span<const int32_t> inputs,
                     int32_t position, std::vector<float> *capture, std::vector<float> &logits)>
      step;
};

}  // namespace velmor
