/*
 * Binds the beam search's decoder callables to one model's key-value caches and decoder step.
 * Slots are indices into model.kv_cache.beam_states, which add_slot grows and which swapping,
 * cloning and stepping look up after a range check. Refusals and exhausted memory end up in the
 * shared failed flag, which nothing here clears, so it has to be false when a pass begins.
 */
#include "engine/transcribe/search_adapter.h"

#include <limits>
#include <new>

#include "engine/decoder/decoder_step.h"
#include "engine/layers/kv_store.h"

namespace velmor {

namespace {

bool valid_slot(const EngineModel &model, int32_t slot) {
  return slot >= 0 && size_t(slot) < model.kv_cache.beam_states.size();
}

}  // namespace

SearchDecoder search_decoder_of(EngineModel &model, bool &failed) {
  SearchDecoder decoder;
  decoder.reset_cache = [&model, &failed](int32_t length) {
    try {
      if (!reset_kv_cache(model, model.kv_cache, length)) failed = true;
    } catch (const std::bad_alloc &) {
      failed = true;
    }
  };
  decoder.slot_count = [&model]() {
    const size_t count = model.kv_cache.beam_states.size();
    return static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
  };
  decoder.add_slot = [&model, &failed]() -> int32_t {
    std::vector<KvState> &states = model.kv_cache.beam_states;
    if (states.size() >= size_t(std::numeric_limits<int32_t>::max())) {
      failed = true;
      return 0;
    }
    try {
      // Growing the vector can move the states and leave older pointers to them dangling, so step
      // has to gather its pointers afresh on every call. The 0 returned on failure is also a valid
      // slot number; only failed tells the two apart.
      states.emplace_back();
    } catch (const std::bad_alloc &) {
      failed = true;
      return 0;
    }
    return static_cast<int32_t>(states.size() - 1);
  };
  decoder.swap_slot = [&model, &failed](int32_t slot) {
    if (!valid_slot(model, slot)) {
      failed = true;
      return;
    }
    swap_kv_state(model, model.kv_cache, model.kv_cache.beam_states[size_t(slot)]);
  };
  decoder.clone_slot = [&model, &failed](int32_t from, int32_t to, int32_t positions) {
    if (failed) return;
    if (!valid_slot(model, from) || !valid_slot(model, to)) {
      failed = true;
      return;
    }
    std::vector<KvState> &states = model.kv_cache.beam_states;
    try {
      if (!clone_kv_state(model, model.kv_cache, states[size_t(from)], states[size_t(to)],
                          positions))
        failed = true;
    } catch (const std::bad_alloc &) {
      failed = true;
    }
  };
  decoder.step = [&model, &failed](std::span<const int32_t> slots, std::span<const int32_t> inputs,
                                   int32_t position, std::vector<float> *capture,
                                   std::vector<float> &logits) {
    logits.clear();
    if (failed) return;
    if (slots.size() != inputs.size() || position < 0) {
      failed = true;
      return;
    }
    std::vector<KvState *> &items = model.decoder_work.items;
    try {
      items.clear();
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!valid_slot(model, slots[i])) {
          failed = true;
          return;
        }
        KvState &state = model.kv_cache.beam_states[size_t(slots[i])];
        // Puts the input token at index position: with position 3 and a history of 5 tokens, the
        // first 3 stay and the input becomes the fourth. A negative position, refused above, would
        // turn into a huge size here.
        state.token_history.resize(size_t(position));
        state.token_history.push_back(inputs[i]);
        items.push_back(&state);
      }
      if (!decode_step(model, model, model, items, position, capture, logits)) failed = true;
    } catch (const std::bad_alloc &) {
      failed = true;
    }
    // Logits written before a refusal or a failed allocation must not reach the search.
    if (failed) logits.clear();
  };
  return decoder;
}

}  // namespace velmor
