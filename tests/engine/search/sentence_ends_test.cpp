/*
 * Checks how the engine decides that a word closes a sentence, from its punctuation, a
 * per-language abbreviation list and the word after it. A table of word pairs drives
 * word_ends_sentence with the list that abbreviations_for_language picks for each row. Further
 * tests call the list selection, the abbreviation lookup and the capital test directly, so a
 * failing row can be traced to one of these steps. The last tests cover input the table leaves
 * out: cut UTF-8 sequences, the final word and an index past the list.
 */
#include "engine/search/sentence_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

// Only the text differs between words; the three numbers stay 0, so a test result here can depend
// on nothing but text and position.
std::vector<EngineWord> words_of(std::initializer_list<const char *> texts) {
  std::vector<EngineWord> words;
  for (const char *t : texts) words.push_back(EngineWord{t, 0.0, 0.0, 0.0});
  return words;
}

// `ends` is the expected answer for `word` when `next` follows it. `language` is handed over as a
// raw code, so rows may also use codes that have no list.
struct SentenceCase {
  const char *language;
  const char *word;
  const char *next;
  bool ends;
};

// Readable case names in test listings (the default prints the pointers' bytes).
void PrintTo(const SentenceCase &c, std::ostream *os) {
  *os << c.language << " '" << c.word << "' then '" << (c.next ? c.next : "(none)") << "'";
}

class SentenceEnds : public ::testing::TestWithParam<SentenceCase> {};

// Both words go into the list and index 0 is asked about, so the judged word has a follower in
// each row. The rule for a last word is tested in SentenceEndsLastWord.
TEST_P(SentenceEnds, DecidesFromPunctuationListAndNextWord) {
  const SentenceCase &c = GetParam();
  const auto words = words_of({c.word, c.next});
  EXPECT_EQ(word_ends_sentence(words, 0, abbreviations_for_language(c.language)), c.ends)
      << c.language << ": '" << c.word << "' before '" << c.next << "'";
}

// Rows mostly come in pairs that differ in one input: "No." stays open before "5" but ends before
// "Then", because that entry counts only before a number. Literals with hex escapes are split
// since an escape takes in each hex digit that follows: in "\xA9" "cole" the c would otherwise
// become part of the escape.
const SentenceCase kSentenceCases[] = {
    // Titles and number abbreviations of the default list.
    {"en", "Dr.", "Smith", false},
    {"en", "No.", "5", false},
    {"en", "No.", "Then", true},
    {"en", "pp.", "12", false},
    {"en", "Jan.", "Next", false},
    {"en", "done.", "Then", true},
    {"en", "done.", "then", false},
    {"en", "done.", "\"Then", true},
    {"en", "done.", "(Then", true},
    {"en", "done.",
     "\xE2\x80\x9C"
     "Then",
     true},  // opening curly quote
    {"en", "done.",
     "\xC2\xBF"
     "Que",
     true},  // inverted question mark
    {"en", "done.", "5", true},
    {"en", "done.",
     "\xC3\x89"
     "cole",
     true},  // capital E acute
    {"en", "done.",
     "\xC3\xA9"
     "cole",
     false},  // small e acute
    {"en", "done.",
     "\xC3\x97"
     "x",
     false},  // multiplication sign
    {"en", "done.",
     "\xC5\x81"
     "odz",
     true},  // capital L stroke (odd range)
    {"en", "done.",
     "\xC5\x82"
     "odz",
     false},  // small l stroke
    {"en", "done.",
     "\xC5\xB9"
     "le",
     true},  // capital Z acute
    {"en", "done.",
     "\xC5\xBA"
     "le",
     false},  // small z acute
    // Initialisms and numbers.
    {"en", "U.S.", "The", false},
    {"en", "3.5.", "Then", true},
    {"en", "A-B.C-D.", "Then", false},
    {"en", "...", "Then", true},
    {"en", "...", "then", false},
    // Question and exclamation marks: capital letters only, no digits.
    {"en", "why?", "Then", true},
    {"en", "why?", "5", false},
    {"en", "stop!", "Now", true},
    {"en", "stop!", "now", false},
    // Closing characters after the full stop skip the abbreviation test.
    {"en", "Dr.\xE2\x80\x9D", "Then", true},
    {"en", "done.\xE2\x80\x9D", "5", false},
    {"en", "done.)", "Then", true},
    {"en", "done.\")", "Then", true},
    {"en", "\xE2\x80\x9D", "Then", false},  // only a closing quote
    {"en", ")\"", "Then", false},
    {"en", "done", "Then", false},
    {"en", "", "Then", false},
    // Language lists.
    {"de", "z.B.", "Haus", false},
    {"de", "etc.", "Dann", false},
    {"en", "etc.", "Then", true},
    {"de", "Nr.", "5", false},
    {"de", "5.", "Mai", false},
    {"fr", "c.-\xC3\xA0-d.", "Le", false},
    {"fr", "Mme.", "Dupont", true},
    {"es", "Sra.",
     "Garc\xC3\xAD"
     "a",
     false},
    {"it", "Art.", "5", false},
    {"it", "Art.", "Poi", true},
    {"nl", "bijv.", "Dit", false},
    {"nl", "nr.", "5", false},
    {"pl", "\xC5\x9Bw.", "Jan", false},  // "św."
    {"pl", "str.", "5", false},
    {"pl", "str.", "Potem", true},
    {"pt", "Dr.", "Silva", false},
    {"", "Jan.", "Next", false},
    {"english", "etc.", "Then", true},
};

// Each row becomes a test of its own, so one failing row does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P(Table, SentenceEnds, ::testing::ValuesIn(kSentenceCases));

TEST(SentenceEndsLists, CodesSelectTheirListsAndEverythingElseTheDefault) {
  const std::string_view fallback = abbreviations_for_language("en");
  // The comparison is by content, so a language whose list merely repeated the default would fail
  // here.
  for (const char *code : {"de", "fr", "es", "it", "nl", "pl"})
    EXPECT_NE(abbreviations_for_language(code), fallback) << code;
  // Codes must match exactly: a prefix ("d"), a longer word ("dee"), upper case and a trailing
  // space all get the default list, and so does "pt", which has no list of its own.
  for (const char *code : {"pt", "", "d", "dee", "DE", "de "})
    EXPECT_EQ(abbreviations_for_language(code), fallback) << code;
  // A list is one string with a single space before, between and after its entries. A new entry
  // must keep this form, so that the first and last entries are delimited like the ones between
  // them.
  for (const char *code : {"de", "fr", "es", "it", "nl", "pl", "en"}) {
    const std::string_view list = abbreviations_for_language(code);
    // This has to stop the test, because front() and back() on an empty view are undefined.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), ' ');
    EXPECT_EQ(list.back(), ' ');
    EXPECT_EQ(list.find("  "), std::string_view::npos) << code;
  }
}

// Words are looked up without their full stop. The last argument tells whether entries that count
// only before a number may match: "No" is found with true and not with false, while "Dr" needs no
// number.
TEST(SentenceEndsLists, AbbreviationLookupMatchesWholeEntriesOnly) {
  const std::string_view list = abbreviations_for_language("en");
  EXPECT_TRUE(is_abbreviation(list, "Dr", false));
  EXPECT_FALSE(is_abbreviation(list, "D", true));
  EXPECT_FALSE(is_abbreviation(list, "r", false));  // inside "Dr"
  EXPECT_FALSE(is_abbreviation(list, "No", false));
  EXPECT_TRUE(is_abbreviation(list, "No", true));
  EXPECT_FALSE(is_abbreviation(list, "", false));
  EXPECT_FALSE(is_abbreviation(list, "dr", false));  // case-sensitive
}

// The second argument lets a digit pass as a capital. That is the difference in the table between
// "done." before "5", which ends, and "why?" before "5", which does not. Text with nothing after
// its opening characters is no capital, and a hyphen is not skipped, so "-Hello" fails on the
// hyphen itself.
TEST(SentenceEndsCapitals, SkipsOpeningCharactersAndJudgesTheFirstOther) {
  EXPECT_TRUE(starts_with_capital("  \"(['Hello", false));
  EXPECT_TRUE(
      starts_with_capital("\xC2\xAB"
                          "Ecole",
                          false));
  EXPECT_FALSE(starts_with_capital("\"hello", false));
  EXPECT_FALSE(starts_with_capital("7", false));
  EXPECT_TRUE(starts_with_capital("(7", true));
  EXPECT_FALSE(starts_with_capital("", true));
  EXPECT_FALSE(starts_with_capital("  \"", true));
  EXPECT_FALSE(starts_with_capital("-Hello", false));
  // Even code points of the first Latin Extended-A range are capitals.
  EXPECT_TRUE(starts_with_capital("\xC4\x80", false));   // U+0100
  EXPECT_FALSE(starts_with_capital("\xC4\x81", false));  // U+0101
  // C5 B8 decodes to 0x140 + 0x38 = 0x178, an even capital. The table's C5 B9 is U+0179, an odd
  // one, so the parity that marks capitals changes between these two neighbours.
  EXPECT_TRUE(starts_with_capital("\xC5\xB8", false));   // U+0178
}

TEST(SentenceEndsCapitals, TruncatedSequencesAtTheEndAreNoLetters) {
  // 0xC3 0x80 would be U+00C0; cut off, the lead byte alone must not count.
  EXPECT_FALSE(starts_with_capital("\xC3", false));
  EXPECT_FALSE(starts_with_capital("\xE2\x80", false));
  // The view holds the first three bytes of a four-byte sequence.
  EXPECT_FALSE(starts_with_capital(std::string_view("\xF0\x9F\x98", 3), false));
  // The full stop alone would allow an end; the cut letter after it is no capital, so the sentence
  // stays open.
  const auto words = words_of({"done.", "\xC3"});
  EXPECT_FALSE(word_ends_sentence(words, 0, abbreviations_for_language("en")));
  // A word that ends in a truncated closing quote is not stripped past it.
  const auto cut = words_of({"done.\xE2\x80", "Then"});
  EXPECT_FALSE(word_ends_sentence(cut, 0, abbreviations_for_language("en")));
}

// With no word after it, neither the abbreviation list nor the punctuation matters: "Dr." and
// "and" both end. Even a lone closing quote counts as text here, although the same word before
// "Then" does not end a sentence.
TEST(SentenceEndsLastWord, EndsWheneverItHasText) {
  const std::string_view list = abbreviations_for_language("en");
  EXPECT_TRUE(word_ends_sentence(words_of({"a", "Dr."}), 1, list));
  EXPECT_TRUE(word_ends_sentence(words_of({"and"}), 0, list));
  EXPECT_TRUE(word_ends_sentence(words_of({"\xE2\x80\x9D"}), 0, list));
  EXPECT_FALSE(word_ends_sentence(words_of({""}), 0, list));
  // An index past the end, also in an empty list, gives false.
  EXPECT_FALSE(word_ends_sentence(words_of({"a."}), 1, list));
  EXPECT_FALSE(word_ends_sentence({}, 0, list));
}

}  // namespace
}  // namespace velmor
