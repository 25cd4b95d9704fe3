// The command bridge under the main page in the real window: answers that come long
// after the page's last traffic, in text outside Latin-1, and many at once in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "tests/shell/page/page_rig.h"

namespace brenvik::testing {
namespace {

// Longer than WebKit keeps a script context nothing uses (ten seconds).
constexpr std::chrono::milliseconds kQuiet(12000);

class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = page.open()) GTEST_SKIP() << *why;
  }
  PageRig page;
};

// Starts `count` translations from page script; their outcomes land in
// window.outcomes[first + i] as { value } or { error }.
std::string start_translations(size_t first, size_t count) {
  return "(() => { window.outcomes = window.outcomes || []; for (let i = " + std::to_string(first) +
         "; i < " + std::to_string(first + count) +
         "; i++) brenvik.invoke('translate_text', { text: 'sentence ' + i, from: 'en', to: 'ar' })"
         ".then((value) => { window.outcomes[i] = { value }; }, (error) => { window.outcomes[i] = "
         "{ error }; }); "
         "return 0; })()";
}

// WebKit lets a script context go once nothing has used it for ten seconds, and makes a
// new one at the next use. A translation answered in Arabic (text held as 16-bit strings)
// after such a pause reaches its promise; so do the twenty calls after it, answered after
// a second pause, out of order, some with errors; and the process lives through it all.
// (A reply made in a context kept past its message brought the process down on the
// second of such pauses.)
TEST_F(PageBridge, ArabicAnswersAfterWebKitLetsItsScriptContextGoReachTheirOwnPromises) {
  page.holding = {"translate_text"};
  page.js(start_translations(0, 1));
  ASSERT_TRUE(page.wait_until([&] { return page.held("translate_text") == 1; }));
  // Nothing crosses the bridge meanwhile: no script result, no message, no event.
  page.settle(kQuiet);
  const std::string late =
      "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";
  page.settle_reply("translate_text", 0, true, json(late).dump());
  ASSERT_TRUE(page.wait_js("window.outcomes[0] !== undefined"));
  EXPECT_EQ(page.js("window.outcomes[0]"), json({{"value", late}}));

  constexpr size_t kMore = 20;
  page.js(start_translations(1, kMore));
  ASSERT_TRUE(page.wait_until([&] { return page.held("translate_text") == kMore; }));
  // The held replies in the order their calls came, by the sentence each asked for.
  std::vector<size_t> held;
  for (const json &call : page.sent)
    if (call["command"] == "translate_text" && call["args"]["text"] != "sentence 0")
      held.push_back(std::stoul(call["args"]["text"].get<std::string>().substr(9)));
  ASSERT_EQ(held.size(), kMore);
  json expected = json::array({{{"value", late}}});
  for (size_t i = 1; i <= kMore; ++i)
    expected.push_back(i % 3 == 0 ? json{{"error", "\u062E\u0637\u0623 " + std::to_string(i)}}
                                  : json{{"value", "\u062C\u0645\u0644\u0629 " + std::to_string(i) +
                                                       " \U0001F600"}});
  // These answers too come after a pause long enough for WebKit to let its context go.
  page.settle(kQuiet);
  std::vector<size_t> order = held;
  std::shuffle(order.begin(), order.end(), std::mt19937(57));
  for (size_t sentence : order) {
    const auto at = std::ranges::find(held, sentence);
    const size_t index = static_cast<size_t>(at - held.begin());
    held.erase(at);
    const json &want = expected[sentence];
    if (want.contains("error"))
      page.settle_reply("translate_text", index, false, want["error"].get<std::string>());
    else
      page.settle_reply("translate_text", index, true, want["value"].dump());
  }
  ASSERT_TRUE(page.wait_js("window.outcomes.filter((o) => o !== undefined).length === " +
                           std::to_string(kMore + 1)));
  EXPECT_EQ(page.js("window.outcomes"), expected);
}

}  // namespace
}  // namespace brenvik::testing
