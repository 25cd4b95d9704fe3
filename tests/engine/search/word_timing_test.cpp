#include "engine/search/word_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmor {
namespace {

struct Expected {
  const char *text;
  double start;
  double end;
};

void expect_words(const std::vector<EngineWord> &words, const std::vector<Expected> &want) {
  ASSERT_EQ(words.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(words[i].text, want[i].text) << "word " << i;
    EXPECT_NEAR(words[i].start, want[i].start, 1e-9) << "word " << i << " start";
    EXPECT_NEAR(words[i].end, want[i].end, 1e-9) << "word " << i << " end";
  }
}

std::vector<float> ones(size_t n) { return std::vector<float>(n, 1.0f); }

TEST(PunctuationPiece, ContiguousPartsOfTheSetAfterTrimming) {
  const struct {
    const char *piece;
    bool punctuation;
  } cases[] = {
      {" .", true},   {"?!", false}, {"", true},   {"()", true},   {" \t\r\n", true},
      {"...", false}, {",", true},   {"a", false}, {" ,a", false}, {"~", true},
  };
  for (const auto &c : cases) {
    const std::vector<std::string> pieces = {"x", c.piece};
    EXPECT_EQ(is_punctuation_piece(kPunctuationSet, pieces, 1), c.punctuation)
        << "'" << c.piece << "'";
  }
  EXPECT_EQ(kPunctuationSet.size(), 32u);
  EXPECT_FALSE(is_punctuation_piece(kPunctuationSet, {"."}, 1));
  EXPECT_FALSE(is_punctuation_piece(kPunctuationSet, {"."}, -1));
}

TEST(WordAssembly, PunctuationIsAppendedAndTheWordEndsWhereItBegins) {
  // Frames of 20 ms: Hello at frame 0, the comma at 10, world at 20, the stop at 40, the
  // end token at 50.
  const auto words = assemble_words({" Hello", ",", " world", "."}, {0.9f, 0.5f, 0.8f, 0.6f},
                                    {0, 10, 20, 40, 50}, 0.02, -1);
  expect_words(words, {{"Hello,", 0.0, 0.2}, {"world.", 0.4, 0.8}});
  EXPECT_NEAR(words[0].probability, 0.9, 1e-6);
  EXPECT_NEAR(words[1].probability, 0.8, 1e-6);
}

TEST(WordAssembly, GluedPiecesAfterAFullStopFormOneWord) {
  const auto words = assemble_words({" e", ".", "g", ".", " this"}, {1.0f, 0.5f, 1.0f, 0.5f, 1.0f},
                                    {0, 5, 10, 15, 20, 25}, 0.02, -1);
  expect_words(words, {{"e.g.", 0.0, 0.3}, {"this", 0.4, 0.5}});
  // e, full stop and g were one word; the second stop was its own and its probability
  // stays with it.
  EXPECT_NEAR(words[0].probability, (1.0 + 0.5 + 1.0) / 3.0, 1e-6);
}

// Pieces with probability 1, their alignment path, the frame length and the attention
// peak of the first word (-1: none), and the words they give.
struct AssemblyCase {
  const char *name;
  std::vector<std::string> pieces;
  std::vector<int32_t> path;
  double frame_seconds;
  int32_t peak;
  std::vector<Expected> words;
};

class WordAssemblyTable : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(WordAssemblyTable, Words) {
  const AssemblyCase &c = GetParam();
  expect_words(assemble_words(c.pieces, ones(c.pieces.size()), c.path, c.frame_seconds, c.peak),
               c.words);
}

const AssemblyCase kAssemblyCases[] = {
    {"OpeningBracketJoinsTheNextWord",
     {" (", "word"},
     {0, 10, 20},
     0.02,
     -1,
     {{"(word", 0.0, 0.4}}},
    // A spaced opening bracket before a word that starts without a space is prepended.
    {"SpacedBracketBeforeAGluedPiece",
     {" say", " (", "!", " x"},
     {0, 10, 20, 30, 40},
     0.02,
     -1,
     {{"say", 0.0, 0.2}, {"(!", 0.4, 0.6}, {"x", 0.6, 0.8}}},
    // A closing quote is no ASCII punctuation: glued to a word, it simply joins it.
    {"ClosingQuoteJoinsItsWord",
     {" said", " yes", "\xE2\x80\x9D"},
     {0, 10, 20, 30},
     0.02,
     -1,
     {{"said", 0.0, 0.2}, {"yes\xE2\x80\x9D", 0.2, 0.6}}},
    {"EmptyAndWhiteSpaceWordsAreRemoved",
     {" hi", " ", "", " there"},
     {0, 10, 20, 30, 40},
     0.02,
     -1,
     {{"hi", 0.0, 0.2}, {"there", 0.6, 0.8}}},
    {"OnlyWhiteSpace", {" ", ""}, {0, 1, 2}, 0.02, -1, {}},
    {"NoPieces", {}, {}, 0.02, -1, {}},
    {"WithoutAPathEveryTimeIsZero", {" a", " b"}, {}, 0.02, 5, {{"a", 0.0, 0.0}, {"b", 0.0, 0.0}}},
    {"ShortPathsAreReusedForTheLastWords",
     {" a", " b", " c"},
     {0, 10},
     0.02,
     -1,
     {{"a", 0.0, 0.2}, {"b", 0.2, 0.2}, {"c", 0.2, 0.2}}},
    // Median duration 0.2 s, so the limit is 0.4 s. The stop is its own word (the word
    // before it ends in a space): it keeps its start and ends early.
    {"LongStopIsCut",
     {" a", " b ", ".", " c"},
     {0, 10, 20, 100, 110},
     0.02,
     -1,
     {{"a", 0.0, 0.2}, {"b", 0.2, 0.4}, {".", 0.4, 0.8}, {"c", 2.0, 2.2}}},
    // The word after a sentence mark keeps its end and starts late.
    {"LongWordAfterAStopIsCut",
     {" a", " b", ".", " c"},
     {0, 10, 20, 30, 130},
     0.02,
     -1,
     {{"a", 0.0, 0.2}, {"b.", 0.2, 0.4}, {"c", 2.2, 2.6}}},
    // A long word that is not next to a sentence mark keeps its times.
    {"LongWordAwayFromSentenceMarksIsKept",
     {" a", " b", " c", " d"},
     {0, 10, 20, 100, 110},
     0.02,
     -1,
     {{"a", 0.0, 0.2}, {"b", 0.2, 0.4}, {"c", 0.4, 2.0}, {"d", 2.0, 2.2}}},
    // Durations 2.0, 2.0, 2.0 s: the median is capped at 0.7 s, the limit is 1.4 s, and
    // the word after the stop starts 1.4 s before its end.
    {"TheMedianIsCappedAt700Milliseconds",
     {" a", " b ", ".", " c"},
     {0, 100, 200, 300, 400},
     0.02,
     -1,
     {{"a", 0.0, 2.0}, {"b", 2.0, 4.0}, {".", 4.0, 5.4}, {"c", 6.6, 8.0}}},
    // m = 0.2 s: the first word ends at 2.0 s (> 4m) and lasts 2.0 s (> 2m).
    {"FirstWordStartMovesTowardItsEnd",
     {" a", " b", " c"},
     {0, 100, 110, 120},
     0.02,
     -1,
     {{"a", 1.6, 2.0}, {"b", 2.0, 2.2}, {"c", 2.2, 2.4}}},
    // The attention peak raises the start, but never past the end.
    {"PeakRaisesTheFirstStart",
     {" a", " b", " c"},
     {0, 100, 110, 120},
     0.02,
     90,
     {{"a", 1.8, 2.0}, {"b", 2.0, 2.2}, {"c", 2.2, 2.4}}},
    {"PeakNeverPastTheFirstEnd",
     {" a", " b", " c"},
     {0, 100, 110, 120},
     0.02,
     200,
     {{"a", 2.0, 2.0}, {"b", 2.0, 2.2}, {"c", 2.2, 2.4}}},
    // A short first word early in the window is only raised to the peak.
    {"ShortEarlyFirstWordRaisedToThePeak",
     {" a", " b", " c"},
     {0, 10, 20, 30},
     0.02,
     5,
     {{"a", 0.1, 0.2}, {"b", 0.2, 0.4}, {"c", 0.4, 0.6}}},
    // Durations 4, 2, 0.2 s: m = 0.7, limit 1.4. Both first words are long; the boundary
    // becomes max(6.0 / 2, 6.0 - 1.4) = 4.6.
    {"FirstWordCorrectionMovesTheBoundaryOfALongSecondWord",
     {" a", " b", " c"},
     {0, 200, 300, 310},
     0.02,
     -1,
     {{"a", 3.2, 4.6}, {"b", 4.6, 6.0}, {"c", 6.0, 6.2}}},
    // 12.5 ms frames: 3 frames = 37.5 ms -> 0.04; 5 frames = 62.5 ms -> 0.06.
    {"TimesAreRoundedToHundredths",
     {" a", " b"},
     {0, 3, 5},
     0.0125,
     -1,
     {{"a", 0.0, 0.04}, {"b", 0.04, 0.06}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WordAssemblyTable, ::testing::ValuesIn(kAssemblyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TokenProbability, SoftmaxOverTextTokensWithoutTheEndToken) {
  // Text tokens 0..3, end token 2, a language token 4 that takes no share.
  const std::vector<float> row = {0.0f, std::log(3.0f), 50.0f, 0.0f, 100.0f};
  EXPECT_NEAR(token_probability(row, 4, 2, 1), 0.6f, 1e-6);
  EXPECT_NEAR(token_probability(row, 4, 2, 0), 0.2f, 1e-6);
  EXPECT_EQ(token_probability(row, 4, 2, 4), 0.0f);
  EXPECT_EQ(token_probability(row, 4, 2, -1), 0.0f);
  EXPECT_NEAR(token_probability(row, 9, 2, 4), 1.0f, 1e-6);  // a limit past the row
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_NEAR(token_probability(std::vector<float>{nan, 0.0f, 0.0f}, 3, 9, 1), 0.5f, 1e-6);
  EXPECT_EQ(token_probability(std::vector<float>{nan, 0.0f}, 2, 9, 0), 0.0f);
  EXPECT_EQ(token_probability(std::vector<float>{inf, 0.0f}, 2, 9, 0), 0.0f);
}

TEST(FrameSeconds, HopDoubledPerStageAt16kHz) {
  EXPECT_DOUBLE_EQ(encoder_frame_seconds(160, 1), 0.02);
  EXPECT_DOUBLE_EQ(encoder_frame_seconds(160, 0), 0.01);
  EXPECT_EQ(encoder_frame_seconds(1 << 30, 2), 0.0);
  EXPECT_EQ(encoder_frame_seconds(160, 40), 0.0);
  EXPECT_EQ(encoder_frame_seconds(-160, 1), 0.0);
}

// Capture in which position p attends with every row to frames f(p) .. f(p) + span - 1.
std::vector<float> banded_capture(int32_t positions, int32_t rows, int32_t frames,
                                  const std::vector<int32_t> &first, int32_t span) {
  std::vector<float> w(static_cast<size_t>(positions * rows * frames), 0.01f);
  for (int32_t p = 0; p < positions; ++p)
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t t = first[p]; t < first[p] + span && t < frames; ++t)
        w[static_cast<size_t>((p * rows + r) * frames + t)] = 1.0f;
  return w;
}

TEST(TokenAlignment, DiagonalAttentionGivesTheDiagonalPath) {
  // Six positions (start, language, three tokens, end): rows 1..4 attend to frames 0..3.
  const auto w = banded_capture(6, 2, 4, {0, 0, 1, 2, 3, 3}, 1);
  const AttentionCapture c{&w, 6, 2, 4};
  EXPECT_EQ(align_tokens_to_frames(c), (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(TokenAlignment, StretchedAttentionKeepsEachRowsFirstFrame) {
  const auto w = banded_capture(6, 3, 8, {0, 0, 2, 4, 6, 6}, 2);
  const AttentionCapture c{&w, 6, 3, 8};
  EXPECT_EQ(align_tokens_to_frames(c), (std::vector<int32_t>{0, 2, 4, 6}));
}

TEST(TokenAlignment, NothingToAlignGivesAnEmptyPath) {
  const std::vector<float> w(64, 0.5f);
  EXPECT_TRUE(align_tokens_to_frames(AttentionCapture{&w, 2, 1, 4}).empty());
  EXPECT_TRUE(align_tokens_to_frames(AttentionCapture{&w, 4, 1, 0}).empty());
  // Flat attention still gives a well-formed monotone path of P - 2 entries.
  const auto path = align_tokens_to_frames(AttentionCapture{&w, 8, 2, 4});
  ASSERT_EQ(path.size(), 6u);
  for (size_t i = 1; i < path.size(); ++i) EXPECT_LE(path[i - 1], path[i]);
  for (const int32_t f : path) EXPECT_LT(f, 4);
}

TEST(TokenAlignment, NonFiniteWeightsStillGiveAMonotonePath) {
  std::vector<float> w = banded_capture(6, 1, 5, {0, 0, 1, 2, 3, 4}, 1);
  w[7] = std::numeric_limits<float>::quiet_NaN();
  w[12] = std::numeric_limits<float>::infinity();
  const auto path = align_tokens_to_frames(AttentionCapture{&w, 6, 1, 5});
  ASSERT_EQ(path.size(), 4u);
  for (size_t i = 1; i < path.size(); ++i) EXPECT_LE(path[i - 1], path[i]);
  for (const int32_t f : path) {
    EXPECT_GE(f, 0);
    EXPECT_LT(f, 5);
  }
}

TEST(TokenAlignment, PeakFrameIsTheFirstLargestSumMinusOne) {
  // Position 1: row sums 0.2, 1.5, 1.5, 0.1 -> frame 1 wins the tie, b = 0.
  const std::vector<float> w = {0,    0,    0,    0,    0,    0,    0,    0,      // position 0
                                0.1f, 1.0f, 0.5f, 0.1f, 0.1f, 0.5f, 1.0f, 0.0f};  // position 1
  const AttentionCapture c{&w, 2, 2, 4};
  EXPECT_EQ(peak_attention_frame(c, 1), 0);
  EXPECT_EQ(peak_attention_frame(c, 2), -1);
  const std::vector<float> single = {1.0f, 2.0f};
  EXPECT_EQ(peak_attention_frame(AttentionCapture{&single, 2, 1, 1}, 1), -1);
}

}  // namespace
}  // namespace velmor
