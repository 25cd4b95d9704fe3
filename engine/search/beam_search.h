// Beam search over the decoder with language detection and phrase biasing: at most five
// hypotheses advance together, each step keeps the best extensions, and the finished
// hypothesis with the best length-normalised score is the pass's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/search/engine_word.h"
#include "engine/search/phrase_trie.h"
#include "engine/search/search_decoder.h"

namespace velmor {

constexpr int32_t kBeamWidth = 5;
// Text candidates each hypothesis offers beyond its phrase continuations.
constexpr int32_t kExtraCandidates = 6;

struct Beam {
  int32_t kv_slot = -1;  // -1 while unassigned or after a child took it over
  int32_t trie_node = 0;
  std::vector<int32_t> tokens;  // text tokens, without the prompt
  double score = 0.0;
};

struct BeamCandidate {
  double score = 0.0;
  int32_t parent = 0;
  int32_t token = 0;
  int32_t next_node = 0;
};

struct DecodeResult {
  std::vector<int32_t> tokens;  // without the end token
  std::vector<EngineWord> words;
  int32_t language = 0;
  int32_t token_count = 0;  // decoder steps after the first text step
  double first_token_seconds = 0.0;
  double decode_seconds = 0.0;
};

// Keeps `list` in descending score order with at most `bound` entries; among equal
// scores the earlier insertion stays first. A NaN score counts as minus infinity.
void insert_beam_candidate(std::vector<BeamCandidate> &list, int32_t bound, int32_t parent,
                           int32_t token, int32_t next_node, double score);

// One pass of the search on a decoder whose cross memory is ready. `language` < 0
// detects it from the first step's logits. `start` is when the pass's call began (the
// first-token time is measured from it); `frames` is the encoder frame count, used by
// the word-timing pass that runs when `word_timestamps` is set and tokens were chosen.
// Every field of `result` is set.
void run_beam_search(DecodeResult &result, const SearchVocabulary &vocabulary,
                     const SearchDecoder &decoder, const std::vector<PhraseTrieNode> &trie,
                     int32_t language, bool word_timestamps, int32_t frames,
                     std::chrono::steady_clock::time_point start);

}  // namespace velmor
