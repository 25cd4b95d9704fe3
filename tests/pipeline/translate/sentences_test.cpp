/*
 * Pins down how text is cut into sentences and how Unicode white space is trimmed and collapsed. A
 * sentence ends at a run of closing marks when white space or the end of the text follows, and the
 * pieces come back without the white space around them. The tests call plain functions on literal
 * strings and share no state.
 */
#include "pipeline/translate/sentences.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

struct SplitCase {
  const char *name;
  std::string text;
  std::vector<std::string> sentences;
};

TEST(SplitSentences, Table) {
  // In the first row "there." ends a sentence while "you?Fine" holds together, as no white space
  // follows the mark. Abbreviations get no special treatment, so "e.g. this" gives two pieces.
  const std::vector<SplitCase> cases = {
      {"spaces between and around", "  Hello there.  How are you?Fine ",
       {"Hello there.", "How are you?Fine"}},
      {"ellipsis character", "Wait\u2026 what?", {"Wait\u2026", "what?"}},
      {"three dots end after the last", "Wait...  Go", {"Wait...", "Go"}},
      {"only white space", " \t\n\u3000 ", {}},
      {"empty", "", {}},
      {"no final stop", "one. two", {"one.", "two"}},
      {"decimal stays inside", "It is 3.5 metres. Yes", {"It is 3.5 metres.", "Yes"}},
      {"abbreviation followed by a letter", "e.g.x and more! ok", {"e.g.x and more!", "ok"}},
      {"abbreviation followed by a space splits", "e.g. this", {"e.g.", "this"}},
      {"marks in a row", "Really?! Yes", {"Really?!", "Yes"}},
      {"mark at the very end", "Done.", {"Done."}},
      {"lone mark", ". a", {".", "a"}},
      {"mark before a non-space non-ASCII letter", "a.é b", {"a.é b"}},
      {"invalid UTF-8 is a character", "a.\xff b. c", {"a.\xff b.", "c"}},
  };
  for (const auto &c : cases) EXPECT_EQ(split_sentences(c.text), c.sentences) << c.name;
}

TEST(SplitSentences, EveryWhiteSpaceCharacterEndsASentenceAndIsTrimmed) {
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
      "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const auto &s : spaces) {
    // For a tab the input is "\tOne.\t\tTwo!\t", which tries the leading, doubled and trailing
    // places at once; the doubled one must not yield an empty sentence.
    EXPECT_EQ(split_sentences(s + "One." + s + s + "Two!" + s),
              (std::vector<std::string>{"One.", "Two!"}))
        << "U+" << std::hex << static_cast<int>(static_cast<unsigned char>(s[0]));
  }
  // Characters outside the list are text, also where they look like a break.
  for (const std::string other : {"\u200B", "\u180E", "\u00AD", "\x1C"})
    EXPECT_EQ(split_sentences("One." + other + "Two"), (std::vector<std::string>{"One." + other + "Two"}));
}

TEST(UnicodeSpace, TrimAndCollapse) {
  // Trimming leaves inner white space as it stands, while collapsing turns an inner run into one
  // plain space.
  EXPECT_EQ(trim_unicode_space("\u3000 a \u00A0b\u2029\n"), "a \u00A0b");
  EXPECT_EQ(trim_unicode_space("\u2029"), "");
  EXPECT_EQ(collapse_unicode_space("  Hallo \u2003\t Welt  "), "Hallo Welt");
  EXPECT_EQ(collapse_unicode_space(""), "");
}

}  // namespace
}  // namespace brenvik
