/*
 * Checks that a loaded speech model is turned into the right search limits, token ids and phrase
 * trie. Each test builds a checkpoint image, loads it through velmor_load and only then reads the
 * shared speech_model, so a successful load must come first. The second test also passes
 * speech_model_serial to the phrase trie cache and compares the cached trie with one built
 * directly.
 */
#include "engine/search/search_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/engine_state.h"
#include "engine/format/tokenizer.h"
#include "engine/velmor.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

using testing::SpeechCheckpointConfig;

// The limit is exclusive, and a trie holding only its root passes, so callers must check
// separately that phrases were added.
bool trie_ids_below(const std::vector<PhraseTrieNode> &trie, int32_t limit) {
  for (const PhraseTrieNode &node : trie)
    for (const auto &[token, child] : node.children)
      if (token < 0 || token >= limit) return false;
  return true;
}

// Keeps the stored order of the children, so two results compare equal only when ids and order
// both match. Needs at least the root node.
std::vector<int32_t> root_tokens(const std::vector<PhraseTrieNode> &trie) {
  std::vector<int32_t> ids;
  for (const auto &[token, child] : trie[0].children) ids.push_back(token);
  return ids;
}

TEST(SearchModel, ReadsLimitsTokensAndFrameTimeFromTheLoadedModel) {
  SpeechCheckpointConfig config;
  config.hop_length = 32;
  config.conv_stages = 2;
  const std::vector<uint8_t> image = testing::speech_checkpoint_image(config);
  ASSERT_EQ(velmor_load(image.data(), image.size()), 0);
  const EngineModel &model = *speech_model;
  const SearchVocabulary v = search_vocabulary_of(model);
  EXPECT_EQ(v.vocab_size, static_cast<int32_t>(config.vocab_size));
  EXPECT_EQ(v.max_context, static_cast<int32_t>(config.max_context));
  // Language tokens take the last ids of the vocabulary: 448 entries with two languages put the
  // base at 446.
  EXPECT_EQ(v.language_token_base,
            static_cast<int32_t>(config.vocab_size - config.languages.size()));
  EXPECT_EQ(v.start_token, static_cast<int32_t>(model.tokenizer.start_token));
  EXPECT_EQ(v.end_token, static_cast<int32_t>(model.tokenizer.end_token));
  // 128 is four times the hop length of 32 set above, which gives 0.008 seconds per frame.
  EXPECT_DOUBLE_EQ(v.frame_seconds, 128 * 6.25e-5);
  EXPECT_EQ(v.token_text(v.language_token_base), "<|en|>");
}

TEST(SearchModel, PhraseTrieFromTheRealTokenizerIsRebuiltAfterEveryLoad) {
  SpeechCheckpointConfig first;
  const std::vector<uint8_t> a = testing::speech_checkpoint_image(first);
  ASSERT_EQ(velmor_load(a.data(), a.size()), 0);
  update_phrase_trie("hello world\nBrenvik", speech_model_serial,
                     phrase_vocabulary_of(*speech_model));
  ASSERT_GT(phrase_trie.size(), 1u);
  EXPECT_TRUE(trie_ids_below(phrase_trie, static_cast<int32_t>(speech_model->language_token_base)));

  // A failed load, then a model with another vocabulary (possibly at the same address):
  // the same phrase text must not be served the old trie.
  const uint8_t garbage[16] = {};
  EXPECT_EQ(velmor_load(garbage, sizeof garbage), -1);
  SpeechCheckpointConfig second;
  second.vocab_size = 448;
  second.languages = {"en", "de"};
  const std::vector<uint8_t> b = testing::speech_checkpoint_image(second);
  ASSERT_EQ(velmor_load(b.data(), b.size()), 0);
  update_phrase_trie("hello world\nBrenvik", speech_model_serial,
                     phrase_vocabulary_of(*speech_model));
  EXPECT_EQ(phrase_trie_model_serial, speech_model_serial);
  // Built without the cache, so a stale phrase_trie would differ from it.
  const auto fresh = build_phrase_trie("hello world\nBrenvik", phrase_vocabulary_of(*speech_model));
  EXPECT_EQ(root_tokens(phrase_trie), root_tokens(fresh));
  EXPECT_EQ(phrase_trie.size(), fresh.size());
  EXPECT_TRUE(trie_ids_below(phrase_trie, static_cast<int32_t>(speech_model->language_token_base)));
}

}  // namespace
}  // namespace velmor
