#include "engine/search/phrase_trie.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/piece_vocabulary.h"

namespace velmor {
namespace {

using testing::PieceVocabulary;

// A vocabulary with whole-word pieces for a few phrases; text ids stay below 20, the
// language tokens start at 20.
struct TrieFixture {
  PieceVocabulary vocab;
  std::vector<std::string> encoded;  // every text handed to the encoder, in order
  PhraseVocabulary phrase_vocabulary() {
    PhraseVocabulary v;
    v.encode = [this](std::string_view text) {
      encoded.emplace_back(text);
      return vocab.encode(text);
    };
    v.token_types = vocab.types;
    v.text_token_limit = 20;
    return v;
  }
  TrieFixture() {
    for (const char *p : {" big", " apple", " pie", "big", "apple", "pie", " Big", " Apple", " Pie",
                          "Big", "Apple", "Pie"})
      vocab.add(p);
  }
  int32_t id(std::string_view piece) const { return vocab.id(piece); }
};

// Index of the node reached from the root along `ids`, -1 when the path is absent.
int32_t walk(const std::vector<PhraseTrieNode> &trie, const std::vector<int32_t> &ids) {
  int32_t node = 0;
  for (const int32_t id : ids) {
    int32_t next = -1;
    for (const auto &[token, child] : trie[static_cast<size_t>(node)].children)
      if (token == id) next = child;
    if (next < 0) return -1;
    node = next;
  }
  return node;
}

TEST(PhraseTrie, EmptyTextGivesTheRootAlone) {
  TrieFixture f;
  for (const char *text : {"", "\n\n", " \t\r\n  "}) {
    const auto trie = build_phrase_trie(text, f.phrase_vocabulary());
    ASSERT_EQ(trie.size(), 1u) << text;
    EXPECT_TRUE(trie[0].children.empty());
  }
  EXPECT_TRUE(f.encoded.empty());
}

TEST(PhraseTrie, LinesAreTrimmedAndEncodedInCaseVariantOrder) {
  TrieFixture f;
  build_phrase_trie(" \tbig APPLE\r\n\nHello World\n  pie", f.phrase_vocabulary());
  const std::vector<std::string> expected = {
      " big APPLE", "big APPLE", " big apple", "big apple", " Big Apple", "Big Apple",
      // The title-case form of this line equals the line and is dropped.
      " Hello World", "Hello World", " hello world", "hello world", " pie", "pie", " Pie", "Pie"};
  EXPECT_EQ(f.encoded, expected);
}

TEST(PhraseTrie, CaseMappingLeavesMultiByteCharactersAlone) {
  TrieFixture f;
  // "émile ÉCOLE": only the ASCII letters change case.
  build_phrase_trie(
      "\xC3\xA9mile \xC3\x89"
      "COLE",
      f.phrase_vocabulary());
  const std::vector<std::string> expected = {
      " \xC3\xA9mile \xC3\x89"
      "COLE",
      "\xC3\xA9mile \xC3\x89"
      "COLE",
      " \xC3\xA9mile \xC3\x89"
      "cole",
      "\xC3\xA9mile \xC3\x89"
      "cole"};
  EXPECT_EQ(f.encoded, expected);
}

TEST(PhraseTrie, SpacedAndStartOnlySequencesWithDepthsAndTerminals) {
  TrieFixture f;
  const auto trie = build_phrase_trie("big apple", f.phrase_vocabulary());
  const int32_t spaced = walk(trie, {f.id(" big"), f.id(" apple")});
  const int32_t bare = walk(trie, {f.id("big"), f.id(" apple")});
  const int32_t title = walk(trie, {f.id(" Big"), f.id(" Apple")});
  const int32_t title_bare = walk(trie, {f.id("Big"), f.id(" Apple")});
  ASSERT_GT(spaced, 0);
  ASSERT_GT(bare, 0);
  ASSERT_GT(title, 0);
  ASSERT_GT(title_bare, 0);
  for (const int32_t n : {spaced, bare, title, title_bare}) {
    EXPECT_EQ(trie[static_cast<size_t>(n)].depth, 2);
    EXPECT_EQ(trie[static_cast<size_t>(n)].terminal, 1);
    EXPECT_EQ(trie[static_cast<size_t>(n)].start_only, 0);
  }
  EXPECT_EQ(trie[static_cast<size_t>(walk(trie, {f.id(" big")}))].start_only, 0);
  EXPECT_EQ(trie[static_cast<size_t>(walk(trie, {f.id("big")}))].start_only, 1);
  EXPECT_EQ(trie[static_cast<size_t>(walk(trie, {f.id("big")}))].terminal, 0);
  // Children stay sorted by token id.
  for (const PhraseTrieNode &node : trie)
    for (size_t i = 1; i < node.children.size(); ++i)
      EXPECT_LT(node.children[i - 1].first, node.children[i].first);
  EXPECT_EQ(trie.size(), 9u);  // root + 4 sequences of two new nodes
}

TEST(PhraseTrie, FailureLinksFollowTheLongestProperSuffixAndAvoidStartOnlyNodes) {
  TrieFixture f;
  const auto trie = build_phrase_trie("big apple pie\napple pie\npie", f.phrase_vocabulary());
  const int32_t big_apple = walk(trie, {f.id(" big"), f.id(" apple")});
  const int32_t big_apple_pie = walk(trie, {f.id(" big"), f.id(" apple"), f.id(" pie")});
  const int32_t apple = walk(trie, {f.id(" apple")});
  const int32_t apple_pie = walk(trie, {f.id(" apple"), f.id(" pie")});
  const int32_t pie = walk(trie, {f.id(" pie")});
  ASSERT_GT(big_apple_pie, 0);
  EXPECT_EQ(trie[static_cast<size_t>(big_apple)].failure, apple);
  EXPECT_EQ(trie[static_cast<size_t>(big_apple_pie)].failure, apple_pie);
  EXPECT_EQ(trie[static_cast<size_t>(apple_pie)].failure, pie);
  EXPECT_EQ(trie[static_cast<size_t>(apple)].failure, 0);
  // "apple" written without a space is a start-only child of the root, and no node's
  // failure link may lead into such a node.
  const int32_t bare_apple = walk(trie, {f.id("apple")});
  ASSERT_GT(bare_apple, 0);
  EXPECT_EQ(trie[static_cast<size_t>(bare_apple)].start_only, 1);
  for (const PhraseTrieNode &node : trie)
    EXPECT_EQ(trie[static_cast<size_t>(node.failure)].start_only, 0);
}

TEST(PhraseTrie, StartOnlyNodesAreNeverFailureTargets) {
  PieceVocabulary vocab;
  const int32_t a = vocab.add(" a");
  const int32_t b = vocab.add("b");
  vocab.add("a");
  PhraseVocabulary v;
  v.encode = [&](std::string_view text) { return vocab.encode(text); };
  v.token_types = vocab.types;
  v.text_token_limit = 20;
  // " ab" -> [▁a, b]; "b" alone -> the start-only child b of the root. The node after
  // ▁a, b would fail to that b if start-only nodes could be targets.
  const auto trie = build_phrase_trie("ab\nb", v);
  const int32_t ab = walk(trie, {a, b});
  const int32_t root_b = walk(trie, {b});
  ASSERT_GT(ab, 0);
  ASSERT_GT(root_b, 0);
  EXPECT_EQ(trie[static_cast<size_t>(root_b)].start_only, 1);
  EXPECT_EQ(trie[static_cast<size_t>(ab)].failure, 0);
}

TEST(PhraseTrie, SequencesWithNonTextIdsAreSkipped) {
  PieceVocabulary vocab;
  const int32_t hello = vocab.add(" hello");
  vocab.add("hello");
  const int32_t special = vocab.add(" <x>", 3);
  vocab.add(" silent", 1);
  const int32_t byte = vocab.add(" q", 4);
  vocab.add(" lang");  // id 5: at the text-token limit
  PhraseVocabulary v;
  v.encode = [&](std::string_view text) { return vocab.encode(text); };
  v.token_types = vocab.types;
  v.text_token_limit = 5;
  // "hellé": the é has no piece and comes back as -1, as from a missing byte token.
  const auto trie = build_phrase_trie("<x>\nsilent\nlang\nhell\xC3\xA9\nq\nhello", v);
  // Only " q" (a byte token) and " hello"/"hello" survive.
  EXPECT_EQ(walk(trie, {special}), -1);
  EXPECT_GT(walk(trie, {byte}), 0);
  EXPECT_GT(walk(trie, {hello}), 0);
  for (const PhraseTrieNode &node : trie)
    for (const auto &[token, child] : node.children) {
      EXPECT_GE(token, 0);
      EXPECT_LT(token, 5);
    }
  EXPECT_EQ(trie.size(), 4u);
}

TEST(PhraseTrie, IdsPastTheTypeTableAreTextWhenBelowTheLimit) {
  PieceVocabulary vocab;
  const int32_t x = vocab.add(" x");
  PhraseVocabulary v;
  v.encode = [&](std::string_view text) { return vocab.encode(text); };
  v.text_token_limit = 5;  // no type table at all
  const auto trie = build_phrase_trie("x", v);
  EXPECT_GT(walk(trie, {x}), 0);
}

struct CacheFixture : TrieFixture {
  CacheFixture() {
    phrase_trie.assign(1, PhraseTrieNode{});
    phrase_trie_text.clear();
    phrase_trie_built = false;
    phrase_trie_model_serial = 0;
  }
};

TEST(PhraseTrieCache, RebuildsOnlyForNewTextOrNewModelLoad) {
  CacheFixture f;
  const PhraseVocabulary v = f.phrase_vocabulary();
  update_phrase_trie("pie", 7, v);
  const size_t calls = f.encoded.size();
  EXPECT_GT(phrase_trie.size(), 1u);
  EXPECT_EQ(phrase_trie_text, "pie");
  update_phrase_trie("pie", 7, v);
  EXPECT_EQ(f.encoded.size(), calls);
  // Same text, another load (also a failed one in between advances the serial).
  update_phrase_trie("pie", 9, v);
  EXPECT_EQ(f.encoded.size(), 2 * calls);
  update_phrase_trie(nullptr, 9, v);
  EXPECT_EQ(phrase_trie.size(), 1u);
  EXPECT_EQ(phrase_trie_text, "");
  const size_t after_empty = f.encoded.size();
  update_phrase_trie("", 9, v);
  EXPECT_EQ(f.encoded.size(), after_empty);
}

TEST(PhraseTrieCache, ModelSerialZeroIsBuiltOnFirstUse) {
  CacheFixture f;
  update_phrase_trie("pie", 0, f.phrase_vocabulary());
  EXPECT_GT(phrase_trie.size(), 1u);
  EXPECT_TRUE(phrase_trie_built);
}

TEST(PhraseTrieCache, AFailedBuildLeavesTheRootAloneAndBuildsAgainNextTime) {
  CacheFixture f;
  update_phrase_trie("pie", 3, f.phrase_vocabulary());
  PhraseVocabulary failing = f.phrase_vocabulary();
  failing.encode = [](std::string_view) -> std::vector<int32_t> { throw std::bad_alloc(); };
  // A new model load whose build fails must not leave the old model's trie in use.
  EXPECT_THROW(update_phrase_trie("pie", 4, failing), std::bad_alloc);
  ASSERT_EQ(phrase_trie.size(), 1u);
  EXPECT_TRUE(phrase_trie[0].children.empty());
  const size_t calls = f.encoded.size();
  update_phrase_trie("pie", 4, f.phrase_vocabulary());
  EXPECT_GT(f.encoded.size(), calls);
  EXPECT_GT(phrase_trie.size(), 1u);
  EXPECT_EQ(phrase_trie_model_serial, 4u);
}

}  // namespace
}  // namespace velmor
