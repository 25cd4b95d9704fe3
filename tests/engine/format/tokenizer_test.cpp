/*
 * Checks that a tokenizer built from a serialized vocabulary splits text into the expected ids,
 * joins ids back into text, and refuses malformed bytes. A VocabBlob is filled in memory, build()
 * turns it into bytes, and Loaded hands them to load_vocabulary and destroys the tokenizer when
 * the test ends. Encoding expectations are mostly written as pieces and turned into ids by lookup,
 * so they don't depend on where a piece sits in the vocabulary. The table of load cases goes
 * around Loaded and compares only the returned flag.
 */
#include "engine/format/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>

#include "tests/support/vocab_writer.h"

namespace velmor {
namespace {
using namespace velmor::testing;

const std::string kM(kSpaceMarker);

// The serialized bytes live only inside the constructor, so later use of t depends on
// load_vocabulary keeping nothing that points into them. The destructor also runs after a refused
// load, when ASSERT_TRUE(l.ok) leaves the test early. An expected count of 0 turns the count check
// off.
struct Loaded {
  Tokenizer t;
  bool ok;
  explicit Loaded(const VocabBlob &blob, uint32_t expected = 0) {
    const std::vector<uint8_t> bytes = blob.build();
    ok = load_vocabulary(t, bytes.data(), bytes.size(), expected);
  }
  ~Loaded() { destroy_tokenizer(t); }
  int32_t id(const std::string &piece) const { return piece_to_id(t, piece.data(), piece.size()); }
};

// A small vocabulary: specials, letters, a few merges, the marker words, byte tokens.
VocabBlob small_vocabulary(bool byte_fallback, bool leading_marker) {
  VocabBlob v;
  // Ids follow the order of adding, starting at 0. The last argument is the entry type: 3 is a
  // special matched whole in the text, 0 a normal piece, 1 and 2 pieces that decode to nothing,
  // and 4 a byte token.
  v.end_token = v.add("<|end|>", 0, 3);
  v.start_token = v.add("<|start|>", 0, 3);
  v.unknown_token = v.add("<unk>", 0, 0);
  v.add("<|en|>", 0, 3);
  v.add("<|en|>x", 0, 3);
  v.add("<|x y|>", 0, 3);
  for (const char *p : {"a", "b", "c", "x", "y", "H", "e", "l", "o", "w", "r", "d"})
    v.add(p, -1.0f);
  // ab and bc have equal scores, so on "abc", where both pairs want the b, the tie rule alone
  // decides.
  v.add("ab", -2.0f);
  v.add("bc", -2.0f);
  v.add(kM, -1.0f);
  v.add(kM + "b", -1.5f);
  // A merge joins two neighbours only if the result is itself a piece, so the intermediate steps
  // are needed: H+e, He+l, Hel+l, Hell+o. Without "Hell", the text "Hello" would stop at Hel, l,
  // o.
  for (const char *p : {"He", "Hel", "Hell", "Hello", "wo", "wor", "worl", "world"})
    v.add(p, -3.0f);
  v.add(kM + "Hello", -2.5f);
  v.add(kM + "world", -2.5f);
  v.add("<silent>", 0, 1);
  v.add("<silent2>", 0, 2);
  if (byte_fallback) v.add_byte_tokens();
  v.byte_fallback = byte_fallback;
  v.leading_marker = leading_marker;
  return v;
}

struct EncodeCase {
  const char *name;
  std::string text;
  bool byte_fallback;
  std::vector<std::string> pieces;  // expected pieces of the ids
};

// Without this, GoogleTest would show a failing parameter as a dump of its raw bytes.
void PrintTo(const EncodeCase &c, std::ostream *os) { *os << c.name; }

class TokenizerEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TokenizerEncode, Pieces) {
  const EncodeCase &c = GetParam();
  Loaded l(small_vocabulary(c.byte_fallback, false));
  ASSERT_TRUE(l.ok);
  std::vector<int32_t> expected;
  for (const std::string &p : c.pieces) {
    expected.push_back(l.id(p));
    // A piece missing from the vocabulary looks up as -1. Stopping here names the bad table row
    // instead of reporting it as an encoding mismatch.
    ASSERT_GE(expected.back(), 0) << p;
  }
  EXPECT_EQ(encode_text(l.t, c.text, false), expected);
}

// Only a space turns into the marker; tab and newline keep their byte tokens. A character without
// a piece becomes one byte token per byte with fallback, but a single <unk> without it, even when
// cut short: E2 96 gives two ids or one. The marker stands alone before y because, unlike
// marker+b, marker+y is not a piece. The literal "\x80" "a" is split because a hex escape swallows
// following hex digits, and a is one.
const EncodeCase kEncodeCases[] = {
    {"Empty", "", true, {}},
    {"SpaceBecomesMarker", "a b", true, {"a", kM + "b"}},
    {"TabStaysAByte", "a\tb", true, {"a", "<0x09>", "b"}},
    {"NewlineStaysAByte", "a\nb", true, {"a", "<0x0A>", "b"}},
    {"EqualScoresMergeLeftFirst", "abc", true, {"ab", "c"}},
    {"LongerSpecialWins", "<|en|>x", true, {"<|en|>x"}},
    {"SpecialBetweenSpans", "a<|en|>b", true, {"a", "<|en|>", "b"}},
    {"SpecialWithSpaceNeverMatches",
     "<|x y|>",
     true,
     {"<0x3C>", "<0x7C>", "x", kM, "y", "<0x7C>", "<0x3E>"}},
    {"MergesToWholeWords", "Hello world", true, {"Hello", kM + "world"}},
    {"ByteFallbackForUnknownCharacter", "\xC3\xA9", true, {"<0xC3>", "<0xA9>"}},
    {"UnknownCharacterWithoutFallback", "a\xC3\xA9", false, {"a", "<unk>"}},
    {"TruncatedCharacterIsOneSymbol", "a\xE2\x96", true, {"a", "<0xE2>", "<0x96>"}},
    {"TruncatedCharacterUnknown", "a\xE2\x96", false, {"a", "<unk>"}},
    {"StrayContinuationByte",
     "\x80"
     "a",
     true,
     {"<0x80>", "a"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TokenizerEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Tokenizer, DuplicatePiecesGiveTheLargestId) {
  VocabBlob v;
  // Ids 7 and 9 both hold "ab". The lookups below also try a prefix of it, an extension of it and
  // the empty string, so a search that compares only the shared length would be caught.
  for (int i = 0; i < 10; ++i) v.add(i == 7 || i == 9 ? "ab" : "p" + std::to_string(i));
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.id("ab"), 9);
  EXPECT_EQ(l.id("p3"), 3);
  EXPECT_EQ(l.id("a"), -1);
  EXPECT_EQ(l.id("abc"), -1);
  EXPECT_EQ(l.id(""), -1);
}

TEST(Tokenizer, MergeOrderFollowsScores) {
  // bc scoring higher than ab wins the pair that ab would otherwise take.
  VocabBlob v = small_vocabulary(false, false);
  // At -1.5 against -2.0, b+c is merged first. That leaves a+bc, which would need a piece "abc"
  // that this vocabulary lacks, so the result stays at two ids.
  for (VocabEntry &e : v.entries)
    if (e.piece == "bc") e.score = -1.5f;
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(encode_text(l.t, "abc", false), (std::vector<int32_t>{l.id("a"), l.id("bc")}));

  // With abc present, ab merges first and then takes c.
  v = small_vocabulary(false, false);
  v.add("abc", -4.0f);
  Loaded with_abc(v);
  ASSERT_TRUE(with_abc.ok);
  EXPECT_EQ(encode_text(with_abc.t, "abc", false), (std::vector<int32_t>{with_abc.id("abc")}));
}

// A NaN score ranks below every number, so the merge queue keeps a strict order.
TEST(Tokenizer, NanScoreRanksLowest) {
  VocabBlob v = small_vocabulary(false, false);
  // On "abc" the NaN pair loses to bc at -2.0, but on "ab" it is the only candidate and still
  // merges: the lowest rank does not mean a forbidden merge.
  for (VocabEntry &e : v.entries)
    if (e.piece == "ab") e.score = NAN;
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(encode_text(l.t, "abc", false), (std::vector<int32_t>{l.id("a"), l.id("bc")}));
  EXPECT_EQ(encode_text(l.t, "ab", false), (std::vector<int32_t>{l.id("ab")}));
}

TEST(Tokenizer, MissingByteTokenBecomesUnknown) {
  VocabBlob v = small_vocabulary(true, false);
  // Drop the byte token of 0xA9 by turning it into a normal piece.
  for (VocabEntry &e : v.entries)
    if (e.piece == "<0xA9>") e.type = 0;
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.t.byte_token[0xA9], -1);
  // Fallback is decided byte by byte: C3 keeps its own token, and only A9, whose table entry is
  // -1, falls to the unknown id.
  EXPECT_EQ(encode_text(l.t, "\xC3\xA9", false),
            (std::vector<int32_t>{l.id("<0xC3>"), static_cast<int32_t>(l.t.unknown_token)}));
}

TEST(Tokenizer, EmptySpecialPieceIsIgnored) {
  VocabBlob v = small_vocabulary(false, false);
  // An empty special would match at any position without consuming text, so it must not reach the
  // list. The count stays at the five specials of the small vocabulary.
  v.add("", 0, 3);
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.t.special_pieces.size(), 5u);
  EXPECT_EQ(encode_text(l.t, "ab", false), (std::vector<int32_t>{l.id("ab")}));
}

TEST(Tokenizer, SpecialPiecesLongestFirst) {
  Loaded l(small_vocabulary(false, false));
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.t.special_pieces.size(), 5u);
  // With this order, the first match found while walking the list is also the longest, which is
  // what lets "<|en|>x" win over "<|en|>".
  for (size_t i = 1; i < l.t.special_pieces.size(); ++i)
    EXPECT_GE(l.t.special_pieces[i - 1].size(), l.t.special_pieces[i].size());
}

TEST(Tokenizer, LeadingMarker) {
  Loaded marked(small_vocabulary(true, true));
  ASSERT_TRUE(marked.ok);
  // The marker is put in front only when both the vocabulary's leading_marker and the call's last
  // argument are set; the two calls after this one each switch one of them off.
  EXPECT_EQ(encode_text(marked.t, "b", true), (std::vector<int32_t>{marked.id(kM + "b")}));
  EXPECT_EQ(encode_text(marked.t, "b", false), (std::vector<int32_t>{marked.id("b")}));
  Loaded plain(small_vocabulary(true, false));
  EXPECT_EQ(encode_text(plain.t, "b", true), (std::vector<int32_t>{plain.id("b")}));
}

TEST(Tokenizer, Decoding) {
  Loaded plain(small_vocabulary(true, false));
  Loaded marked(small_vocabulary(true, true));
  ASSERT_TRUE(plain.ok && marked.ok);
  const std::vector<int32_t> words = {plain.id(kM + "Hello"), plain.id(kM + "world")};
  EXPECT_EQ(decode_tokens(plain.t, words), " Hello world");
  EXPECT_EQ(decode_tokens(marked.t, words), "Hello world");
  const int32_t silent = plain.id("<silent>"), silent2 = plain.id("<silent2>");
  // Ids that yield no text sit between ones that do: the two silent types, a negative id and one
  // far past the end. They are skipped without ending the decoding, so "A" is still followed by
  // the special and "b".
  const std::vector<int32_t> mixed = {plain.id("<0x41>"), silent,       -1, 1 << 20, silent2,
                                      plain.id("<|en|>"), plain.id("b")};
  EXPECT_EQ(decode_tokens(plain.t, mixed), "A<|en|>b");
  // Byte tokens spell a character across ids.
  EXPECT_EQ(decode_tokens(plain.t, std::vector<int32_t>{plain.id("<0xC3>"), plain.id("<0xA9>")}),
            "\xC3\xA9");

  EXPECT_EQ(token_to_text(plain.t, plain.id(kM + "Hello")), " Hello");
  EXPECT_EQ(token_to_text(plain.t, plain.id("<0x41>")), "A");
  EXPECT_EQ(token_to_text(plain.t, silent), "");
  EXPECT_EQ(token_to_text(plain.t, -3), "");
  // pieces.size() is the first id past the end, the tightest upper bound to test.
  EXPECT_EQ(token_to_text(plain.t, static_cast<int32_t>(plain.t.pieces.size())), "");
  EXPECT_EQ(token_to_text(plain.t, plain.id("<|start|>")), "<|start|>");
}

TEST(Tokenizer, RoundTripsThroughTheSpeechVocabulary) {
  const std::string languages[] = {"en", "de"};
  // The vocabulary is built with 400 entries and loaded with 400 as the required count, so the id
  // check below and the fixed id 399, the last one, rest on the same number.
  Loaded l(speech_vocabulary(400, languages), 400);
  ASSERT_TRUE(l.ok);
  const char *texts[] = {"hello world", "this is the speech model test", "Grüße aus Köln",
                         "x\ty\nz 100 € <|en|> and <|de|>", "  two  spaces "};
  for (const char *text : texts) {
    const std::vector<int32_t> ids = encode_text(l.t, text, false);
    for (int32_t id : ids) ASSERT_TRUE(id >= 0 && id < 400) << text;
    std::string expected = text;
    if (expected[0] == ' ') expected.erase(0, 1);  // the leading marker drops one space
    EXPECT_EQ(decode_tokens(l.t, ids), expected) << text;
  }
  // Whole words merge into their own pieces.
  EXPECT_EQ(encode_text(l.t, " hello", false), (std::vector<int32_t>{l.id(kM + "hello")}));
  EXPECT_EQ(encode_text(l.t, "<|de|>", false), (std::vector<int32_t>{399}));
}

struct LoadCase {
  const char *name;
  // A function rather than ready bytes, so each blob is built when its case runs and not during
  // static initialisation.
  std::function<std::vector<uint8_t>()> bytes;
  uint32_t expected;
  bool ok;
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> three_entries(std::function<void(VocabBlob &)> change = nullptr) {
  VocabBlob v;
  v.add("a");
  v.add("b");
  v.add("<0x4A>", 0, 4);
  v.end_token = 1;
  v.start_token = 2;
  // Runs after the valid defaults are in place and before serialization, so a case can spoil one
  // field and leave the rest valid. Index 2 is the byte token that the ByteToken cases rewrite.
  if (change) change(v);
  return v.build();
}

class VocabularyLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(VocabularyLoad, Result) {
  const LoadCase &c = GetParam();
  const std::vector<uint8_t> bytes = c.bytes();
  Tokenizer t;
  EXPECT_EQ(load_vocabulary(t, bytes.data(), bytes.size(), c.expected), c.ok);
  // Called after refused loads too, so a load that fails halfway must leave t in a state that can
  // be destroyed.
  destroy_tokenizer(t);
}

// With three entries the valid ids are 0 to 2, so a reserved token of 3 is the nearest bad one. Of
// a byte token, only the two hex digits at positions 3 and 4 count: "xyz4A" passes without prefix
// or closing bracket, while "<0x4" lacks its second digit.
const LoadCase kLoadCases[] = {
    {"Valid", [] { return three_entries(); }, 0, true},
    {"ExpectedCount", [] { return three_entries(); }, 3, true},
    {"OtherCount", [] { return three_entries(); }, 4, false},
    {"TwentyThreeBytes", [] { return std::vector<uint8_t>(23, 0); }, 0, false},
    {"ZeroEntries",
     [] {
       return three_entries([](VocabBlob &v) {
         v.entries.clear();
         v.end_token = v.start_token = 0;
       });
     },
     0, false},
    {"ReservedEqualsCount",
     [] { return three_entries([](VocabBlob &v) { v.reserved_token = 3; }); }, 0, false},
    {"UnknownBeyondCount", [] { return three_entries([](VocabBlob &v) { v.unknown_token = 7; }); },
     0, false},
    {"CountBeyondSize", [] { return three_entries([](VocabBlob &v) { v.count = 1000; }); }, 0,
     false},
    {"EntryPastTheEnd",
     [] {
       // Dropping one byte cuts into the last entry while the count still promises three.
       std::vector<uint8_t> b = three_entries();
       b.pop_back();
       return b;
     },
     0, false},
    {"TrailingBytesIgnored",
     [] {
       std::vector<uint8_t> b = three_entries();
       b.insert(b.end(), {1, 2, 3});
       return b;
     },
     0, true},
    {"ByteTokenLowerCase",
     [] { return three_entries([](VocabBlob &v) { v.entries[2].piece = "<0x4a>"; }); }, 0, true},
    {"ByteTokenBadDigit",
     [] { return three_entries([](VocabBlob &v) { v.entries[2].piece = "<0xG1>"; }); }, 0, false},
    {"ByteTokenShort",
     [] { return three_entries([](VocabBlob &v) { v.entries[2].piece = "<0x4"; }); }, 0, false},
    {"ByteTokenPrefixUnchecked",
     [] { return three_entries([](VocabBlob &v) { v.entries[2].piece = "xyz4A"; }); }, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, VocabularyLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Tokenizer, LaterByteTokenWins) {
  VocabBlob v;
  v.add("<0x41>", 0, 4);
  v.add("<0x41>", 0, 4);
  Loaded l(v);
  ASSERT_TRUE(l.ok);
  // The two directions differ: byte 0x41 encodes to the later id 1, yet id 0 still decodes to
  // 0x41. A byte without a token stays at -1.
  EXPECT_EQ(l.t.byte_token[0x41], 1);
  EXPECT_EQ(l.t.token_byte[0], 0x41);
  EXPECT_EQ(l.t.byte_token[0x42], -1);
}

}  // namespace
}  // namespace velmor
