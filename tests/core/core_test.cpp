/*
 * Pins the exact output of the core helpers: JSON text for floats and strings, UTF-8 repair,
 * language lookups and error chains. Each test compares results with its own literals and shares
 * no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/json_text.h"
#include "core/languages.h"

namespace brenvik {
namespace {

// The cases sit on both sides of each switch of notation: 1e-5 and 1e15 are still written out,
// 1e-6 and 1e16 take an exponent. JSON has no NaN or infinity, so both become null.
TEST(JsonF32, ShortestFormThatReadsBackAsTheSameFloat) {
  struct Case {
    float value;
    const char *text;
  } cases[] = {
      {0.0f, "0.0"},         {-0.0f, "-0.0"},       {1.0f, "1.0"},       {0.1f, "0.1"},
      {12.5f, "12.5"},       {123.4f, "123.4"},     {-2.25f, "-2.25"},   {1e-5f, "0.00001"},
      {1e-6f, "1e-6"},       {1.5e-7f, "1.5e-7"},   {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},       {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto &c : cases) EXPECT_EQ(json_f32(c.value), c.text) << c.value;
}

TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(json_string("caf\xC3\xA9 \xD8\xB3"), "\"caf\xC3\xA9 \xD8\xB3\"");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement; an overlong or surrogate start is refused.
  EXPECT_EQ(to_valid_utf8("x\xE2\x82"), "x\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // ED followed by A0 would start a surrogate, so ED is refused alone; A0 and 80 are then stray
  // continuation bytes, which makes three replacements.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Languages, NamesCodesAndChecks) {
  EXPECT_EQ(language_name("ar"), "Arabic");
  // An unknown code comes back as its own name.
  EXPECT_EQ(language_name("xx"), "xx");
  EXPECT_TRUE(is_engine_language("pl"));
  EXPECT_FALSE(is_engine_language("ar"));
  EXPECT_EQ(check_language_code("nl").value(), "nl");
  EXPECT_EQ(check_language_code("../x").error().message, "unsupported language '../x'");
  EXPECT_EQ(check_language_code("EN").error().message, "unsupported language 'EN'");
}

TEST(Error, ChainJoinsCauses) {
  Error inner("No such file or directory");
  // Each context call puts its message outermost, so the chain reads from the last one added down
  // to the root cause.
  Error outer = inner.context("could not read").context("download failed");
  EXPECT_EQ(outer.message, "download failed");
  EXPECT_EQ(outer.chain(), "download failed: could not read: No such file or directory");
}

}  // namespace
}  // namespace brenvik
