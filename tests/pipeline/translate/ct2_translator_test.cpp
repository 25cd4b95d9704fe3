#include "pipeline/translate/ct2_translator.h"

#include <gtest/gtest.h>

#include "tests/pipeline/translate/translate_fixture.h"

namespace brenvik {
namespace {

using testing::BUILT_PACKS;

// A batch the call refuses (a token that is not UTF-8 cannot become a Python string)
// fails with Python's text each time, and the same translator then translates.
TEST(Ct2Translator, FailedBatchCallsLeaveTheTranslatorWorking) {
  testing::require_python();
  ASSERT_TRUE(testing::ends_in_time([] {
    auto translator = Ct2Translator::load(BUILT_PACKS / "fr_en" / "model");
    ASSERT_TRUE(translator) << translator.error().chain();
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto refused = (*translator)
                         ->translate_batch({{"\xE2\x96\x81"
                                             "bonjour",
                                             "\xFF"}});
      ASSERT_FALSE(refused) << attempt;
      EXPECT_NE(refused.error().chain().find("utf-8"), std::string::npos)
          << refused.error().chain();
    }
    auto out = (*translator)
                   ->translate_batch({{"\xE2\x96\x81"
                                       "bonjour"}});
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->at(0), (std::vector<std::string>{"\xE2\x96\x81"
                                                    "hello"}));
  })) << "a call never answered";
}

}  // namespace
}  // namespace brenvik
