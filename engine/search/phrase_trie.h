// The phrase-biasing automaton: the caller's phrases as token sequences in a trie with
// failure links, walked by the beam search to favour hypotheses that spell a phrase.
// The built trie is cached between passes and rebuilt only when the phrase text or the
// loaded speech model changes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

struct PhraseTrieNode {
  // (token id, child index), sorted by token id, one edge per id.
  std::vector<std::pair<int32_t, int32_t>> children;
  int32_t failure = 0;  // 0 = root
  int32_t depth = 0;
  uint8_t terminal = 0;
  // First token of a phrase written without a leading space: only a hypothesis without
  // text tokens may enter it, and no failure link points at it.
  uint8_t start_only = 0;
};

// What building needs of the model's vocabulary.
struct PhraseVocabulary {
  // Text to token ids, without a leading word-start marker.
  std::function<std::vector<int32_t>(std::string_view)> encode;
  // Token type by id; ids past its end have no type.
  std::span<const uint8_t> token_types;
  // Ids from here on (the language tokens and above) are no text; a phrase holding one,
  // or a negative id, is left out.
  int32_t text_token_limit = 0;
};

// The trie in use: node 0 is the root and always exists. Read by the search, changed
// only by update_phrase_trie.
extern std::vector<PhraseTrieNode> phrase_trie;
// The phrase text the trie was built from.
extern std::string phrase_trie_text;
// Load serial of the speech model the trie was built for; meaningful once built.
extern uint64_t phrase_trie_model_serial;
extern bool phrase_trie_built;

// Builds the automaton for a newline-separated phrase list.
std::vector<PhraseTrieNode> build_phrase_trie(std::string_view phrases,
                                              const PhraseVocabulary &vocabulary);

// Makes phrase_trie match `phrases` (null = none) for the model of load `model_serial`,
// rebuilding only when either differs from the cached build. If building throws, the
// trie in use becomes the root alone and the next call builds again.
void update_phrase_trie(const char *phrases, uint64_t model_serial,
                        const PhraseVocabulary &vocabulary);

}  // namespace velmor
