// A decoder stand-in for search tests: logits (and optionally cross-attention) are a
// scripted function of each slot's token history, and the slot operations keep real
// per-slot histories so that cache hand-overs and copies can be checked.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/search/search_decoder.h"

namespace velmor::testing {

struct ScriptedDecoder {
  int32_t vocab_size = 0;
  // Logits for a step whose slot history (prompt and tokens, the input last) is given.
  std::function<std::vector<float>(const std::vector<int32_t> &history)> logits;
  // Attention appended to the capture for that step: rows x frames values.
  std::function<std::vector<float>(const std::vector<int32_t> &history)> attention;

  std::vector<std::vector<int32_t>> slots;  // token history per slot
  std::vector<int32_t> current;             // the model's current cache
  int32_t resets = 0;
  int32_t reset_length = 0;
  struct Clone {
    int32_t from, to, positions;
  };
  std::vector<Clone> clones;
  std::vector<int32_t> step_positions;
  std::vector<std::vector<int32_t>> step_slots;
  std::vector<std::vector<int32_t>> histories;  // every history stepped, in order
  // Set when a step lists a slot twice, a slot outside the list, or a copy is asked
  // for another number of positions than the source holds.
  bool misuse = false;

  SearchDecoder bind();
};

// Logits of `vocab` entries at `fill`, with the given (token, value) pairs set.
std::vector<float> peaked(int32_t vocab, std::initializer_list<std::pair<int32_t, float>> values,
                          float fill = -20.0f);

}  // namespace velmor::testing
