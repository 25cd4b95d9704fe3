/*
 * Connects a search's decoder callbacks to plain token histories, so a test can script logits from
 * what a slot has seen and later inspect which operations were asked for. bind() returns closures
 * over this object, which must therefore stay at the same address while they are in use. Invalid
 * slot requests set misuse instead of touching a history.
 */
#include "tests/support/scripted_decoder.h"

#include <algorithm>

namespace velmor::testing {

SearchDecoder ScriptedDecoder::bind() {
  SearchDecoder d;
  d.reset_cache = [this](int32_t length) {
    ++resets;
    reset_length = length;
    current.clear();
  };
  d.slot_count = [this] { return static_cast<int32_t>(slots.size()); };
  d.add_slot = [this] {
    slots.emplace_back();
    return static_cast<int32_t>(slots.size() - 1);
  };
  d.swap_slot = [this](int32_t slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= slots.size()) {
      misuse = true;
      return;
    }
    // An exchange, not a copy: the slot receives the previous current history.
    std::swap(current, slots[static_cast<size_t>(slot)]);
  };
  d.clone_slot = [this](int32_t from, int32_t to, int32_t positions) {
    clones.push_back({from, to, positions});
    if (from < 0 || to < 0 || static_cast<size_t>(from) >= slots.size() ||
        static_cast<size_t>(to) >= slots.size() ||
        slots[static_cast<size_t>(from)].size() != static_cast<size_t>(positions)) {
      misuse = true;
      return;
    }
    slots[static_cast<size_t>(to)] = slots[static_cast<size_t>(from)];
  };
  d.step = [this](std::span<const int32_t> ids, std::span<const int32_t> inputs, int32_t position,
                  std::vector<float> *capture, std::vector<float> &out) {
    step_positions.push_back(position);
    step_slots.emplace_back(ids.begin(), ids.end());
    out.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
      const int32_t slot = ids[i];
      if (slot < 0 || static_cast<size_t>(slot) >= slots.size() ||
          std::count(ids.begin(), ids.end(), slot) != 1) {
        misuse = true;
        // A row of zeros keeps later rows lined up with their entries in ids.
        out.resize(out.size() + static_cast<size_t>(vocab_size), 0.0f);
        continue;
      }
      std::vector<int32_t> &h = slots[static_cast<size_t>(slot)];
      // Cuts or zero-pads the history to position tokens, so stepping a slot at an earlier
      // position drops what came after; with the input appended it holds position + 1.
      h.resize(static_cast<size_t>(position), 0);
      h.push_back(inputs[i]);
      histories.push_back(h);
      std::vector<float> row = logits(h);
      row.resize(static_cast<size_t>(vocab_size), -20.0f);
      out.insert(out.end(), row.begin(), row.end());
      if (capture != nullptr && attention) {
        const std::vector<float> a = attention(h);
        capture->insert(capture->end(), a.begin(), a.end());
      }
    }
  };
  return d;
}

std::vector<float> peaked(int32_t vocab, std::initializer_list<std::pair<int32_t, float>> values,
                          float fill) {
  std::vector<float> row(static_cast<size_t>(vocab), fill);
  // Tokens must lie in [0, vocab); for a repeated token the last value stands.
  for (const auto &[token, value] : values) row[static_cast<size_t>(token)] = value;
  return row;
}

}  // namespace velmor::testing
