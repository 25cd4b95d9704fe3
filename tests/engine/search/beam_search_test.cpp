#include "engine/search/beam_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/piece_vocabulary.h"
#include "tests/support/scripted_decoder.h"

namespace velmor {
namespace {

using testing::peaked;
using testing::ScriptedDecoder;

// Text tokens 0..9 (start 8, end 9), language tokens 10..15.
constexpr int32_t kVocab = 16;
constexpr int32_t kBase = 10;
constexpr int32_t kStart = 8;
constexpr int32_t kEnd = 9;

SearchVocabulary test_vocabulary(int32_t max_context = 32) {
  SearchVocabulary v;
  v.vocab_size = kVocab;
  v.max_context = max_context;
  v.language_token_base = kBase;
  v.start_token = kStart;
  v.end_token = kEnd;
  v.frame_seconds = 0.02;
  v.token_text = [](int32_t id) { return " w" + std::to_string(id); };
  return v;
}

// The text tokens of a history (the prompt is start and language).
std::vector<int32_t> text_of(const std::vector<int32_t> &h) {
  return h.size() <= 2 ? std::vector<int32_t>{} : std::vector<int32_t>(h.begin() + 2, h.end());
}

struct SearchRun {
  ScriptedDecoder decoder;
  DecodeResult result;
  std::vector<PhraseTrieNode> trie = std::vector<PhraseTrieNode>(1);

  explicit SearchRun(std::function<std::vector<float>(const std::vector<int32_t> &)> script) {
    decoder.vocab_size = kVocab;
    decoder.logits = std::move(script);
  }
  void run(int32_t language = 0, int32_t max_context = 32, bool words = false) {
    const SearchDecoder d = decoder.bind();
    run_beam_search(result, test_vocabulary(max_context), d, trie, language, words, 4,
                    std::chrono::steady_clock::now());
    EXPECT_FALSE(decoder.misuse);
  }
};

using Script = std::function<std::vector<float>(const std::vector<int32_t> &)>;

// Logits by text prefix; a prefix not listed gets a flat row in which the end token,
// the highest text id, never makes the six best, so stray hypotheses do not end early.
Script table(std::vector<std::pair<std::vector<int32_t>, std::vector<float>>> rows) {
  return [rows](const std::vector<int32_t> &h) {
    if (h.size() == 1) return peaked(kVocab, {{kBase, 0.0f}});
    const auto t = text_of(h);
    for (const auto &[prefix, row] : rows)
      if (prefix == t) return row;
    return std::vector<float>(kVocab, -9.0f);
  };
}

// Follows `path` token by token, then ends.
Script follow(const std::vector<int32_t> &path) {
  std::vector<std::pair<std::vector<int32_t>, std::vector<float>>> rows;
  for (size_t i = 0; i <= path.size(); ++i) {
    const int32_t next = i < path.size() ? path[i] : kEnd;
    rows.emplace_back(std::vector<int32_t>(path.begin(), path.begin() + i),
                      peaked(kVocab, {{next, 0.0f}}, -9.0f));
  }
  return table(rows);
}

TEST(InsertBeamCandidate, KeepsTheBestBoundedAndEarlierTiesFirst) {
  std::vector<BeamCandidate> list;
  const double scores[] = {1.0, 3.0, 2.0, 3.0, 0.5, 2.0, 4.0};
  for (int32_t i = 0; i < 7; ++i) insert_beam_candidate(list, 4, 0, i, 0, scores[i]);
  ASSERT_EQ(list.size(), 4u);
  const int32_t expected[] = {6, 1, 3, 2};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].token, expected[i]) << i;
  // Full list: an equal score to the last one is not taken.
  insert_beam_candidate(list, 4, 0, 7, 0, 2.0);
  EXPECT_EQ(list.back().token, 2);
  insert_beam_candidate(list, 4, 0, 8, 0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(list.back().token, 2);
  std::vector<BeamCandidate> open;
  insert_beam_candidate(open, 3, 0, 1, 0, std::numeric_limits<double>::quiet_NaN());
  insert_beam_candidate(open, 3, 0, 2, 0, -1e300);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].token, 2);
  EXPECT_EQ(open[1].score, -std::numeric_limits<double>::infinity());
  insert_beam_candidate(open, 0, 0, 3, 0, 1.0);
  EXPECT_EQ(open.size(), 2u);
}

TEST(BeamSearch, FollowsTheBestPathAndFillsTheResult) {
  SearchRun s(follow({3, 1, 4}));
  s.run(2);
  EXPECT_EQ(s.result.tokens, (std::vector<int32_t>{3, 1, 4}));
  EXPECT_EQ(s.result.language, 2);
  EXPECT_TRUE(s.result.words.empty());
  // Start, then the language token of the given language.
  EXPECT_EQ(s.decoder.histories[0], std::vector<int32_t>{kStart});
  EXPECT_EQ(s.decoder.histories[1], (std::vector<int32_t>{kStart, kBase + 2}));
  EXPECT_EQ(s.decoder.step_positions.front(), 0);
  EXPECT_EQ(s.decoder.resets, 1);
  EXPECT_EQ(s.decoder.reset_length, 32);
  EXPECT_EQ(s.result.token_count, static_cast<int32_t>(s.decoder.step_positions.size()) - 2);
  EXPECT_GE(s.result.first_token_seconds, 0.0);
  EXPECT_GE(s.result.decode_seconds, 0.0);
}

TEST(BeamSearch, DetectsTheLanguageFromTheFirstStep) {
  const struct {
    std::vector<float> language_logits;  // ids 10..15
    int32_t expected;
  } cases[] = {
      {{1, 2, 7, 3, 0, 0}, 2},
      {{1, 7, 7, 3, 0, 7}, 1},  // ties: the lowest id
      {{-1, -1, -1, -1, -1, 5}, 5},
      {{std::nanf(""), 1, 2, 2, 0, 0}, 2},
      {{std::nanf(""), std::nanf(""), std::nanf(""), std::nanf(""), std::nanf(""), std::nanf("")},
       0},
  };
  for (const auto &c : cases) {
    SearchRun s([&](const std::vector<int32_t> &h) {
      if (h.size() == 1) {
        std::vector<float> row(kVocab, 9.0f);  // text logits never count
        std::copy(c.language_logits.begin(), c.language_logits.end(), row.begin() + kBase);
        return row;
      }
      return peaked(kVocab, {{kEnd, 0.0f}});
    });
    s.run(-1);
    EXPECT_EQ(s.result.language, c.expected);
    EXPECT_EQ(s.decoder.histories[1][1], kBase + c.expected);
  }
}

TEST(BeamSearch, EndTokenFirstGivesNoTokensAndNoTimingPass) {
  SearchRun s([](const std::vector<int32_t> &) { return peaked(kVocab, {{kEnd, 0.0f}}); });
  s.run(0, 32, true);
  EXPECT_TRUE(s.result.tokens.empty());
  EXPECT_TRUE(s.result.words.empty());
  EXPECT_EQ(s.decoder.resets, 1);
}

TEST(BeamSearch, RepeatedUnitsFinishWithOneCopyKept) {
  // x, then a forever: x a a a a finishes as x a.
  SearchRun single([](const std::vector<int32_t> &h) {
    if (text_of(h).empty()) return peaked(kVocab, {{1, 0.0f}});
    return peaked(kVocab, {{3, 0.0f}, {kEnd, -30.0f}});
  });
  single.run();
  EXPECT_EQ(single.result.tokens, (std::vector<int32_t>{1, 3}));
  // a b a b a b a b finishes with the last six dropped.
  SearchRun pair([](const std::vector<int32_t> &h) {
    const auto t = text_of(h);
    const int32_t next = (t.empty() || t.back() == 5) ? 4 : 5;
    return peaked(kVocab, {{next, 0.0f}, {kEnd, -30.0f}});
  });
  pair.run();
  EXPECT_EQ(pair.result.tokens, (std::vector<int32_t>{4, 5}));
}

TEST(BeamSearch, HypothesesFinishAtTheContextLimit) {
  // Never ends and never repeats: 0 1 2 3 4 5 6 7 0 1 ...
  const auto counting = [](const std::vector<int32_t> &h) {
    const auto t = text_of(h);
    const int32_t next = t.empty() ? 0 : (t.back() + 1) % 8;
    return peaked(kVocab, {{next, 0.0f}, {kEnd, -30.0f}});
  };
  SearchRun s(counting);
  s.run(0, 7);
  EXPECT_EQ(s.result.tokens, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  for (const int32_t p : s.decoder.step_positions) EXPECT_LT(p, 7);
  // A context of one position leaves no room for text.
  SearchRun tiny(counting);
  tiny.run(0, 1);
  EXPECT_TRUE(tiny.result.tokens.empty());
  EXPECT_EQ(tiny.decoder.step_positions, std::vector<int32_t>{0});
}

TEST(BeamSearch, EachBeamOffersItsSixBestTextTokens) {
  // The end token is best and finishes; the next five of the six candidates become the
  // beams of the next step.
  SearchRun s(table({{{},
                      peaked(kVocab,
                             {{kEnd, 0.0f},
                              {0, -1.0f},
                              {1, -2.0f},
                              {2, -3.0f},
                              {3, -4.0f},
                              {4, -5.0f},
                              {5, -6.0f},
                              {6, -7.0f}},
                             -30.0f)}}));
  s.run();
  std::vector<int32_t> second_step;
  for (const auto &h : s.decoder.histories)
    if (h.size() == 3) second_step.push_back(h[2]);
  EXPECT_EQ(second_step, (std::vector<int32_t>{0, 1, 2, 3, 4}));

  // With three text tokens (end included) a beam has only three candidates.
  ScriptedDecoder small;
  small.vocab_size = 5;
  small.logits = [](const std::vector<int32_t> &h) {
    return h.size() < 3 ? std::vector<float>{0.0f, -1.0f, -3.0f, 0.0f, 0.0f}
                        : std::vector<float>{-1.0f, -1.0f, 0.0f, 0.0f, 0.0f};
  };
  SearchVocabulary v = test_vocabulary();
  v.vocab_size = 5;
  v.language_token_base = 3;
  v.start_token = 1;
  v.end_token = 2;
  DecodeResult result;
  const SearchDecoder d = small.bind();
  run_beam_search(result, v, d, std::vector<PhraseTrieNode>(1), 0, false, 4,
                  std::chrono::steady_clock::now());
  EXPECT_FALSE(small.misuse);
  ASSERT_GE(small.step_slots.size(), 3u);
  EXPECT_EQ(small.step_slots[2].size(), 2u);  // 0 and 1; the end token finished
  EXPECT_EQ(result.tokens, std::vector<int32_t>{0});
}

TEST(BeamSearch, EqualNormalisedScoresKeepTheFirstInTheWalk) {
  // Tokens 2 and 3 tie at the first step and both end next with equal scores.
  SearchRun s([](const std::vector<int32_t> &h) {
    const auto t = text_of(h);
    if (t.empty()) return peaked(kVocab, {{3, 0.0f}, {2, 0.0f}});
    return peaked(kVocab, {{kEnd, 0.0f}});
  });
  s.run();
  EXPECT_EQ(s.result.tokens, std::vector<int32_t>{2});
}

TEST(BeamSearch, TheFifthFinishStopsTheSearchAfterItsStep) {
  // Five beams after step 1, each ends at step 2; the walk still makes new beams (copies
  // of caches at p + 1 = 3), and no step runs at position 3.
  SearchRun s([](const std::vector<int32_t> &h) {
    const auto t = text_of(h);
    if (t.empty())
      return peaked(kVocab, {{0, 0.0f}, {1, -0.1f}, {2, -0.2f}, {3, -0.3f}, {4, -0.4f}});
    return peaked(kVocab, {{kEnd, 0.0f}, {5, -1.0f}, {6, -1.0f}});
  });
  s.run();
  EXPECT_EQ(s.result.tokens, std::vector<int32_t>{0});
  EXPECT_EQ(s.decoder.step_positions, (std::vector<int32_t>{0, 1, 2}));
  bool copied_at_three = false;
  for (const auto &c : s.decoder.clones) copied_at_three |= c.positions == 3;
  EXPECT_TRUE(copied_at_three);
}

TEST(BeamSearch, CacheSlotsFollowTheirHypotheses) {
  // Each history has its own six most likely next tokens, so a step fed from another
  // hypothesis's cache shows as an extension its prefix never offered.
  const auto allowed = [](const std::vector<int32_t> &h) {
    uint32_t x = 2166136261u;
    for (const int32_t t : h) x = (x ^ static_cast<uint32_t>(t)) * 16777619u;
    std::vector<std::pair<int32_t, float>> top;
    for (int32_t k = 0; k < 6; ++k)
      top.emplace_back(static_cast<int32_t>((x >> 3) + 3 * k) % 8, -0.3f * k - 0.01f * (x % 7));
    return top;
  };
  ScriptedDecoder *decoder = nullptr;
  bool foreign_extension = false;
  SearchRun s([&](const std::vector<int32_t> &h) {
    std::vector<float> row(kVocab, -20.0f);
    if (h.size() > 2) {
      const std::vector<int32_t> prefix(h.begin(), h.end() - 1);
      bool offered = false;
      for (const auto &[token, value] : allowed(prefix)) offered |= token == h.back();
      foreign_extension |= !offered;
    }
    for (const auto &[token, value] : allowed(h)) row[static_cast<size_t>(token)] = value;
    row[kEnd] = -3.0f;
    return row;
  });
  decoder = &s.decoder;
  s.run(0, 20);
  EXPECT_FALSE(foreign_extension);
  EXPECT_FALSE(decoder->clones.empty());
  // Five beams at most, each on its own slot.
  for (const auto &slots : decoder->step_slots) EXPECT_LE(slots.size(), 5u);
  // Old beams hold their slots while the extra children take copies.
  EXPECT_LE(decoder->slots.size(), static_cast<size_t>(2 * kBeamWidth - 1));
  // The slots persist: a second pass on the same decoder adds none.
  const size_t slot_count = decoder->slots.size();
  s.run(0, 20);
  EXPECT_EQ(decoder->slots.size(), slot_count);
}

TEST(BeamSearch, NonFiniteLogitsNeverWinAndNeverBreakTheSearch) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SearchRun s([&](const std::vector<int32_t> &h) {
    const auto t = text_of(h);
    if (t.empty()) return peaked(kVocab, {{0, nan}, {1, 0.0f}, {2, nan}});
    return peaked(kVocab, {{kEnd, 0.0f}, {3, nan}});
  });
  s.run();
  EXPECT_EQ(s.result.tokens, std::vector<int32_t>{1});
  for (const std::vector<float> &bad :
       {std::vector<float>(kVocab, nan), std::vector<float>(kVocab, inf),
        std::vector<float>(kVocab, -inf)}) {
    SearchRun all([&](const std::vector<int32_t> &) { return bad; });
    all.run(-1, 12);
    EXPECT_TRUE(all.result.tokens.empty());
    EXPECT_EQ(all.result.language, 0);
  }
}

// The phrases' tokens: 4 5 6 and 5 7 as spaced phrases, 6 as a start-only one.
std::vector<PhraseTrieNode> test_trie() {
  testing::PieceVocabulary vocab;
  for (int32_t i = 0; i < kBase; ++i) vocab.add(" w" + std::to_string(i));
  PhraseVocabulary v;
  v.encode = [&](std::string_view text) -> std::vector<int32_t> {
    if (text == " w4 w5 w6") return {4, 5, 6};
    if (text == " w5 w7") return {5, 7};
    if (text == "w6") return {6};
    return {};
  };
  v.token_types = vocab.types;
  v.text_token_limit = kBase;
  return build_phrase_trie("w4 w5 w6\nw5 w7\nw6", v);
}

TEST(BeamSearch, PhraseBonusRaisesAPhraseOverABetterToken) {
  // 4 is 1.5 below 0, but as a phrase start it gains 2.
  const Script script = table({
      {{}, peaked(kVocab, {{0, 0.0f}, {4, -1.5f}}, -9.0f)},
      {{0}, peaked(kVocab, {{kEnd, 0.0f}}, -9.0f)},
      {{4}, peaked(kVocab, {{5, 0.0f}, {1, 1.0f}}, -9.0f)},
      {{4, 1}, peaked(kVocab, {{kEnd, 0.0f}}, -9.0f)},
      {{4, 5}, peaked(kVocab, {{6, 0.0f}, {1, 1.0f}}, -9.0f)},
      {{4, 5, 6}, peaked(kVocab, {{kEnd, 0.0f}}, -9.0f)},
  });
  SearchRun plain(script);
  plain.run();
  EXPECT_EQ(plain.result.tokens, std::vector<int32_t>{0});
  SearchRun biased(script);
  biased.trie = test_trie();
  biased.run();
  EXPECT_EQ(biased.result.tokens, (std::vector<int32_t>{4, 5, 6}));
}

TEST(BeamSearch, FailureLinksCarryTheBonusOfTheShorterMatch) {
  // After 4 5 the phrase 4 5 6 is not followed; 7 continues 5 7 through the failure
  // link and keeps a bonus, where the non-phrase token 1 gives the bonus back.
  const Script script = table({
      {{}, peaked(kVocab, {{4, 0.0f}}, -9.0f)},
      {{4}, peaked(kVocab, {{5, 0.0f}}, -9.0f)},
      {{4, 5}, peaked(kVocab, {{7, 0.0f}, {1, 1.0f}, {6, -12.0f}}, -9.0f)},
      {{4, 5, 1}, peaked(kVocab, {{kEnd, 0.0f}}, -9.0f)},
      {{4, 5, 7}, peaked(kVocab, {{kEnd, 0.0f}}, -9.0f)},
  });
  SearchRun plain(script);
  plain.run();
  EXPECT_EQ(plain.result.tokens, (std::vector<int32_t>{4, 5, 1}));
  SearchRun biased(script);
  biased.trie = test_trie();
  biased.run();
  EXPECT_EQ(biased.result.tokens, (std::vector<int32_t>{4, 5, 7}));
}

TEST(BeamSearch, StartOnlyNodesAreOfferedOnlyBeforeTheFirstToken) {
  // 6 as a start-only phrase gains 2 at the start only: 6 first, then 2 wins over 6.
  const auto both = peaked(kVocab, {{6, -1.0f}, {2, 0.0f}}, -9.0f);
  const auto end = peaked(kVocab, {{kEnd, 0.0f}}, -9.0f);
  const Script script =
      table({{{}, both}, {{6}, both}, {{2}, both}, {{6, 2}, end}, {{6, 6}, end}, {{2, 2}, end}});
  SearchRun plain(script);
  plain.run();
  EXPECT_EQ(plain.result.tokens, (std::vector<int32_t>{2, 2}));
  SearchRun biased(script);
  biased.trie = test_trie();
  biased.run();
  EXPECT_EQ(biased.result.tokens, (std::vector<int32_t>{6, 2}));
}

TEST(BeamSearch, TrieIdsOutsideTheTextTokensAreIgnored) {
  // A hand-made trie with ids past the text tokens and a negative one: never indexed.
  std::vector<PhraseTrieNode> trie(3);
  trie[0].children = {{-3, 1}, {kBase + 2, 2}, {1000, 1}};
  trie[1].depth = 1;
  trie[2].depth = 1;
  SearchRun s(follow({2}));
  s.trie = trie;
  s.run();
  EXPECT_EQ(s.result.tokens, std::vector<int32_t>{2});
}

TEST(BeamSearch, WordTimingRunsOnTheChosenTokens) {
  SearchRun s(follow({3, 1}));
  // Two attention rows over four frames; the token at position p looks at frame p - 1.
  s.decoder.attention = [](const std::vector<int32_t> &h) {
    std::vector<float> a(8, 0.0f);
    const auto f =
        static_cast<size_t>(std::clamp<int32_t>(static_cast<int32_t>(h.size()) - 2, 0, 3));
    a[f] = 1.0f;
    a[4 + f] = 1.0f;
    return a;
  };
  s.run(1, 32, true);
  ASSERT_EQ(s.result.tokens, (std::vector<int32_t>{3, 1}));
  // The teacher-forced pass: a second reset, then start, language, the tokens and the
  // end token on slot 0.
  EXPECT_EQ(s.decoder.resets, 2);
  const std::vector<int32_t> fed = {kStart, kBase + 1, 3, 1, kEnd};
  EXPECT_EQ(s.decoder.histories.back(), fed);
  ASSERT_EQ(s.result.words.size(), 2u);
  EXPECT_EQ(s.result.words[0].text, "w3");
  EXPECT_EQ(s.result.words[1].text, "w1");
  EXPECT_LE(s.result.words[0].start, s.result.words[0].end);
  EXPECT_LE(s.result.words[0].end, s.result.words[1].start + 1e-9);
  // The path follows the diagonal: frames 0, 1, 2 for the rows of 3, 1 and the end.
  EXPECT_NEAR(s.result.words[1].start, 0.02, 1e-9);
  EXPECT_NEAR(s.result.words[1].end, 0.04, 1e-9);
  // 3 and 1 are certain under the scripted logits (the end token is masked out).
  EXPECT_NEAR(s.result.words[0].probability, 1.0, 1e-3);
}

}  // namespace
}  // namespace velmor
