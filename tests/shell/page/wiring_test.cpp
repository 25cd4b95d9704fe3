// How the main page is wired, in the real window with real pointer and key input: the
// view start-up chooses, the talk button and the Space key, and the stale-reply guards.
#include <gtest/gtest.h>

#include "tests/shell/page/page_rig.h"

namespace brenvik::testing {
namespace {

std::string text_of(const std::string &id) { return "document.getElementById('" + id + "').textContent"; }
std::string shown(const std::string &id) { return "!document.getElementById('" + id + "').hidden"; }

class PageWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = page.open()) GTEST_SKIP() << *why;
  }
  void choose(const std::string &select, const std::string &value) { page.choose(select, value); }
  // Where the talk button's middle is, for the real pointer.
  std::pair<int, int> talk_centre() {
    json r = page.js("(() => { const b = document.getElementById('talk').getBoundingClientRect(); "
                     "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()");
    return {r[0].get<int>(), r[1].get<int>()};
  }
  void pointer(const std::string &action) {
    auto [x, y] = talk_centre();
    std::string id = std::to_string(page.host->x11_window("main"));
    page.key("mousemove --window " + id, std::to_string(x) + " " + std::to_string(y));
    page.key(action, "1");
  }
  std::string text(const std::string &id) { return page.js(text_of(id)).get<std::string>(); }

  PageRig page;
};

TEST_F(PageWiring, StartUpShowsTheViewTheStatusCallsFor) {
  // Installed and ready: the main view, To the first installed language, told to the core.
  EXPECT_TRUE(page.wait_js(shown("main") + " && !" + shown("setup")));
  EXPECT_EQ(page.js("document.getElementById('to').value"), "de");
  EXPECT_EQ(page.js("document.getElementById('from').value"), "auto");
  ASSERT_TRUE(page.wait_until([&] { return page.count("set_target_language") == 1; }));
  EXPECT_EQ(page.sent[1], json({{"command", "set_target_language"}, {"args", {{"code", "de"}}}}));
  EXPECT_EQ(page.sent[0]["command"], "get_status");

  // No speech model: the languages view, with Start translating disabled.
  page.status["brenvik_installed"] = false;
  page.status["brenvik_ready"] = false;
  ASSERT_TRUE(page.reload());
  EXPECT_TRUE(page.wait_js(shown("setup") + " && !" + shown("main")));
  EXPECT_TRUE(page.js("document.getElementById('setup-done').disabled").get<bool>());
  page.shot("start-no-speech-model-620x680");

  // Installed, still loading: the main view says so; "status-changed" brings the record.
  page.status["brenvik_installed"] = true;
  ASSERT_TRUE(page.reload());
  EXPECT_TRUE(page.wait_js(shown("main") + " && " + text_of("status") + " === 'Loading speech model…'"));
  page.status["brenvik_ready"] = true;
  page.emit("status-changed", nullptr);
  EXPECT_TRUE(page.wait_js("!document.getElementById('setup-done').disabled"));

  // A core that cannot answer: the main view with the reason, kept.
  page.answers["get_status"] = {false, "internal error: the job crashed"};
  ASSERT_TRUE(page.reload());
  EXPECT_TRUE(page.wait_js(shown("main") + " && " + text_of("status") + " === 'internal error: the job crashed'"));
  page.shot("start-status-failed-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("start-status-failed-480x560");
}

TEST_F(PageWiring, HoldModeStartsOnPressAndStopsOnReleaseOnlyAfterTheStartAnswered) {
  // Answered at once: press starts, release stops.
  pointer("mousedown");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Release to translate'"));
  ASSERT_TRUE(page.wait_until([&] { return page.count("start_recording") == 1; }));
  EXPECT_EQ(page.sent.back()["args"], json({{"live", false}, {"meeting", false}, {"from", nullptr}, {"to", "de"}}));
  pointer("mouseup");
  ASSERT_TRUE(page.wait_until([&] { return page.count("stop_recording") == 1; }));
  EXPECT_TRUE(page.wait_js(text_of("talk-label") + " === 'Working…'"));
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk'"));

  // Released before the start answered: the stop waits for the answer.
  page.holding = {"start_recording"};
  pointer("mousedown");
  ASSERT_TRUE(page.wait_until([&] { return page.held("start_recording") == 1; }));
  pointer("mouseup");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Working…'"));
  page.settle(std::chrono::milliseconds(200));
  EXPECT_EQ(page.count("stop_recording"), 1u);
  page.settle_reply("start_recording", 0, true, "null");
  ASSERT_TRUE(page.wait_until([&] { return page.count("stop_recording") == 2; }));
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk'"));

  // The start fails in between: no stop, the error shows, the button is back.
  pointer("mousedown");
  ASSERT_TRUE(page.wait_until([&] { return page.held("start_recording") == 1; }));
  pointer("mouseup");
  page.settle_reply("start_recording", 0, false, "The Brenvik model isn't ready yet.");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk' && " + text_of("status") +
                           " === \"The Brenvik model isn't ready yet.\""));
  page.settle(std::chrono::milliseconds(200));
  EXPECT_EQ(page.count("stop_recording"), 2u);
  page.shot("main-start-refused-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("main-start-refused-480x560");
}

TEST_F(PageWiring, LiveModeStartsAndStopsOnPresses) {
  choose("mode", "live");
  pointer("click");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + ".startsWith('Stop · 0:0')"));
  EXPECT_EQ(page.sent.back()["args"]["live"], true);
  EXPECT_TRUE(page.js("document.getElementById('mode').disabled").get<bool>());
  pointer("click");
  ASSERT_TRUE(page.wait_until([&] { return page.count("stop_recording") == 1; }));
  EXPECT_EQ(page.count("start_recording"), 1u);
}

TEST_F(PageWiring, SpaceHeldStartsOneRecordingAndOnlyOverTheMainView) {
  page.js("document.activeElement.blur()");
  page.key("keydown", "space");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Release to translate'"));
  page.key("keyup", "space");
  ASSERT_TRUE(page.wait_until([&] { return page.count("stop_recording") == 1; }));
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk'"));

  // In live mode a second key-down would stop the recording: held until the key has
  // repeated (the page sees the repeated key-downs), it starts one recording and stops
  // none.
  choose("mode", "live");
  page.js(
      "window.spaceRepeats = 0; window.addEventListener('keydown', (e) => { "
      "if (e.code === 'Space' && e.repeat) window.spaceRepeats++; }, true)");
  page.js("document.activeElement.blur()");
  page.key("keydown", "space");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + ".startsWith('Stop')"));
  EXPECT_TRUE(page.wait_js("window.spaceRepeats >= 3"));
  page.key("keyup", "space");
  page.settle(std::chrono::milliseconds(200));
  EXPECT_EQ(page.count("start_recording"), 2u);
  EXPECT_EQ(page.count("stop_recording"), 1u);
  EXPECT_TRUE(page.wait_js(text_of("talk-label") + ".startsWith('Stop')"));
  // A second press stops it.
  page.key("key", "space");
  ASSERT_TRUE(page.wait_until([&] { return page.count("stop_recording") == 2; }));
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Start listening'"));

  // In the From list, Space belongs to the list.
  page.js("document.getElementById('from').focus()");
  page.key("key", "space");
  page.key("key", "Escape");
  // Over the languages view, Space does nothing to the recording either.
  page.click("manage");
  ASSERT_TRUE(page.wait_js(shown("setup")));
  page.js("document.activeElement.blur()");
  page.key("key", "space");
  page.settle(std::chrono::milliseconds(300));
  EXPECT_EQ(page.count("start_recording"), 2u);
}

}  // namespace
}  // namespace brenvik::testing
