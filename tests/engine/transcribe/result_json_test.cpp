/*
 * Compares the JSON written for finished and streaming transcripts with exact strings, so member
 * order, spacing and number of decimals are all fixed by these tests. The helpers for escaping,
 * joining words and fixed-point numbers are tested first, then the two writers. The last test
 * switches the process locale to one with a decimal comma and expects unchanged output.
 */
#include "engine/transcribe/result_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

namespace velmor {
namespace {

// A model with nothing but its language codes filled in. The results carry an index into this
// list, and the tests keep a reference to `model`, so the object has to outlive that reference.
struct LanguageList {
  explicit LanguageList(std::vector<std::string> codes) { model.language_codes = std::move(codes); }
  EngineModel model;
};

// Expected strings hold the escapes as they appear in the JSON text. The row with a NUL byte needs
// the `s` suffix, since a plain literal would be cut at the NUL when converted to a string. 0x7F
// passes unescaped, as JSON requires escapes only below 0x20. F4 90 80 80 would be U+110000, past
// the end of Unicode, so its four bytes give four replacement characters.
TEST(JsonEscape, Table) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\tb\"c\x01", "a\\tb\\\"c\\u0001"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn"},
      {"\x1f\x7f", "\\u001f\x7f"},
      {"nul\0byte"s, "nul\\u0000byte"},
      {"caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"\x0b\x0c\x08", "\\u000b\\u000c\\u0008"},
      // Bytes that are not UTF-8 (a lone byte token, a cut character, an overlong form
      // or a surrogate) become U+FFFD each, so the result stays readable JSON.
      {"a\xFD" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  for (const auto &c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(JoinWordsText, SingleSpaces) {
  EXPECT_EQ(join_words_text({}), "");
  EXPECT_EQ(join_words_text({{"one", 0, 1, 1}}), "one");
  EXPECT_EQ(join_words_text({{"one", 0, 1, 1}, {"two,", 1, 2, 1}, {"three.", 2, 3, 1}}),
            "one two, three.");
}

// The double nearest to 1.005 lies just below it, hence "1.00". 0.9995 carries into the integer
// part, and 1e20 is larger than a 64-bit integer can hold. JSON has no notation for NaN or
// infinity, so these become zero with the requested number of decimals.
TEST(AppendFixed, FormatsLikeFixedPointInTheCLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int decimals;
    const char *text;
  } cases[] = {
      {0.0, 1, "0.0"},
      {12.34, 1, "12.3"},
      {12.36, 1, "12.4"},
      {1.005, 2, "1.00"},
      {-0.5, 2, "-0.50"},
      {0.9995, 3, "1.000"},
      {0.12345, 3, "0.123"},
      {123456.0, 2, "123456.00"},
      {1e20, 1, "100000000000000000000.0"},
      {std::nan(""), 2, "0.00"},
      {inf, 1, "0.0"},
      {-inf, 3, "0.000"},
  };
  for (const auto &c : cases) {
    std::string out;
    append_fixed(out, c.value, c.decimals);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(ResultJson, WithWordsAndPrefix) {
  const LanguageList languages({"en", "de"});
  const EngineModel &model = languages.model;
  DecodeResult result;
  result.language = 1;
  result.token_count = 30;
  result.decode_seconds = 0.4;
  result.words = {{"Guten", 0.0, 0.456, 0.98765}, {"Tag.", 0.5, 1.25, 0.5}};
  EXPECT_EQ(write_result_json(model, "Guten Tag.", result, true, "", 0.01234),
            R"({"text":"Guten Tag.","language":"de","words":[{"word":"Guten","start":0.00,)"
            R"("end":0.46,"probability":0.988},{"word":"Tag.","start":0.50,"end":1.25,)"
            R"("probability":0.500}],"ttft_ms":12.3,"decode_tps":75.0})");
  // The prefix applies to the outer members only.
  EXPECT_EQ(write_result_json(model, "Guten Tag.", result, true, "stt_", 0.5),
            R"({"stt_text":"Guten Tag.","stt_language":"de","stt_words":[{"word":"Guten",)"
            R"("start":0.00,"end":0.46,"probability":0.988},{"word":"Tag.","start":0.50,)"
            R"("end":1.25,"probability":0.500}],"stt_ttft_ms":500.0,"stt_decode_tps":75.0})");
  // Without words the member is left out altogether, not written as an empty array.
  EXPECT_EQ(write_result_json(model, "Guten Tag.", result, false, "", 0.5),
            R"({"text":"Guten Tag.","language":"de","ttft_ms":500.0,"decode_tps":75.0})");
}

// A fresh result names no language even though the model has one. When words are asked for, the
// array is present and empty, so a reader can rely on the member.
TEST(ResultJson, SilenceForms) {
  const LanguageList languages({"en"});
  const EngineModel &model = languages.model;
  const DecodeResult fresh = fresh_decode_result();
  EXPECT_EQ(write_result_json(model, "", fresh, false, "", 0.0),
            R"({"text":"","language":"","ttft_ms":0.0,"decode_tps":0.0})");
  EXPECT_EQ(write_result_json(model, "", fresh, true, "", 0.0),
            R"({"text":"","language":"","words":[],"ttft_ms":0.0,"decode_tps":0.0})");
}

TEST(ResultJson, FiguresAndLanguageAreAlwaysValid) {
  // A language code from a crafted vocabulary, an index past the list, and figures
  // that are not finite never make the text invalid JSON.
  const LanguageList languages({"e\"n"});
  const EngineModel &model = languages.model;
  DecodeResult result;
  result.language = 0;
  result.token_count = 5;
  // 5 divided by the smallest positive double is about 1e324, beyond the double range of about
  // 1.8e308; the rate is then written as 0.0.
  result.decode_seconds = 5e-324;  // the division overflows
  // The times that are not finite become 0.00, while the negative probability is finite and is
  // written unchanged.
  result.words = {{"x", std::nan(""), std::numeric_limits<double>::infinity(), -0.25}};
  EXPECT_EQ(write_result_json(model, "x", result, true, "", std::nan("")),
            R"({"text":"x","language":"e\"n","words":[{"word":"x","start":0.00,"end":0.00,)"
            R"("probability":-0.250}],"ttft_ms":0.0,"decode_tps":0.0})");
  // The list has one entry, so index 7 gives an empty language. With zero seconds the rate is 0.0,
  // although five tokens were counted.
  result.language = 7;
  result.decode_seconds = 0.0;
  EXPECT_EQ(write_result_json(model, "x", result, false, "", 0.0),
            R"({"text":"x","language":"","ttft_ms":0.0,"decode_tps":0.0})");
}

// "text" is built from the words alone; the pending text stays in its own member. In the raw
// strings below, \" and \t are two characters each, as in the JSON. Index -1 gives an empty
// language, and an empty result still writes every member.
TEST(StreamJson, MembersInOrder) {
  const LanguageList languages({"en", "de"});
  const EngineModel &model = languages.model;
  StreamResult result;
  result.words = {{"hello", 0.2, 0.6, 0.9}, {"\"world\"", 0.7, 1.2, 0.75}};
  result.pending_text = "again\t!";
  result.pass_seconds = 0.0421;
  EXPECT_EQ(write_stream_json(model, result, 0, 3.0000625),
            R"({"text":"hello \"world\"","words":[{"word":"hello","start":0.20,"end":0.60,)"
            R"("probability":0.900},{"word":"\"world\"","start":0.70,"end":1.20,)"
            R"("probability":0.750}],"pending":"again\t!","language":"en","received":3.00,)"
            R"("pass_ms":42.1})");
  EXPECT_EQ(write_stream_json(model, StreamResult{}, -1, 0.0),
            R"({"text":"","words":[],"pending":"","language":"","received":0.00,"pass_ms":0.0})");
}

// A locale whose decimal separator is a comma: the installed one, or one generated
// into `dir` when the system has the locale sources.
bool use_decimal_comma_locale(const std::filesystem::path &dir) {
  // A failed setlocale returns null and leaves the locale as it was, so the names can be tried in
  // turn. Success changes the whole process, and the caller has to switch back.
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
    if (std::setlocale(LC_ALL, name) != nullptr) return true;
  std::filesystem::create_directories(dir);
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    // LOCPATH makes the C library look for the freshly generated locale in `dir`. It stays set on
    // success, so the caller must clear it too.
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  }
  unsetenv("LOCPATH");
  return false;
}

TEST(ResultJson, NumbersIgnoreTheProcessLocale) {
  const LanguageList languages({"de"});
  const EngineModel &model = languages.model;
  DecodeResult result;
  result.language = 0;
  result.token_count = 3;
  result.decode_seconds = 0.25;
  result.words = {{"eins", 1.5, 2.25, 0.875}};
  StreamResult stream;
  stream.words = result.words;
  stream.pass_seconds = 0.0125;
  // Taken before the locale is switched, as the reference for the second run.
  const std::string before = write_result_json(model, "eins", result, true, "", 0.0325) +
                             write_stream_json(model, stream, 0, 12.5);

  // The process id keeps test runs in parallel from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmor-locale-" + std::to_string(getpid()));
  const bool have_locale = use_decimal_comma_locale(dir);
  // Confirms that the locale really uses a comma; with a point, equal output would prove nothing.
  const bool comma = have_locale && std::localeconv()->decimal_point[0] == ',';
  const std::string after = write_result_json(model, "eins", result, true, "", 0.0325) +
                            write_stream_json(model, stream, 0, 12.5);
  // Clean-up comes before the checks, because the skip and the ASSERT below return from the test
  // and would leave the comma locale active for later tests.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  std::error_code ignored;
  // The error_code overload does not throw, and a directory that was never created is no error.
  std::filesystem::remove_all(dir, ignored);
  if (!have_locale) GTEST_SKIP() << "no locale with a decimal comma";
  ASSERT_TRUE(comma);
  EXPECT_EQ(after, before);
  // Equal strings could both be wrong, so the numbers themselves are checked as well; 0.0125 s
  // must appear as 12.5 ms.
  EXPECT_NE(before.find("\"start\":1.50,\"end\":2.25,\"probability\":0.875"), std::string::npos);
  EXPECT_NE(before.find("\"received\":12.50,\"pass_ms\":12.5"), std::string::npos);
}

}  // namespace
}  // namespace velmor
