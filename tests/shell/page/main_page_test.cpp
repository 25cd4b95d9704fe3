// The main window's page after failures, races and at both window sizes, in the real
// window: what a user sees, checked on the page itself, with screenshots of each state
// under build/artefacts/.
#include <gtest/gtest.h>

#include "tests/pipeline/support/temp_dir.h"
#include "tests/shell/page/page_rig.h"

namespace brenvik::testing {
namespace {

constexpr const char *kIdle = "Hold the button and speak. What you say appears here.";

std::string text_of(const std::string &id) {
  return "document.getElementById('" + id + "').textContent";
}

class MainPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = page.open()) GTEST_SKIP() << *why;
  }
  // Picks `value` in the select as a user would, with its change event.
  void choose(const std::string &select, const std::string &value) {
    page.js("(() => { const s = document.getElementById('" + select + "'); s.value = '" + value +
            "'; s.dispatchEvent(new Event('change')); })()");
  }
  std::string text(const std::string &id) { return page.js(text_of(id)).get<std::string>(); }

  PageRig page;
};

// A bad WAV file (the real file transcription), a refused start and a live session that
// ends with nothing heard all leave the panel without a progress text.
TEST_F(MainPage, AnEndedSessionLeavesNoProgressTextBehind) {
  write_file(page.data / "bad.wav", "this is no wave file");
  page.real = {"transcribe_file"};
  page.js("document.getElementById('open-file').click()");
  ASSERT_TRUE(page.choose_file((page.data / "bad.wav").string()));
  ASSERT_TRUE(page.wait_js(text_of("status") + ".includes('no RIFF tag') && " + text_of("talk-label") +
                           " === 'Hold to talk'"))
      << text("status") << json(page.sent).dump() << text("source-text");
  page.shot("main-bad-wav");
  EXPECT_EQ(text("source-text"), kIdle);

  page.answers["start_recording"] = {false, "The Brenvik model isn't ready yet."};
  page.click("talk");
  ASSERT_TRUE(page.wait_js(text_of("status") + " === \"The Brenvik model isn't ready yet.\" && " +
                           text_of("talk-label") + " === 'Hold to talk'"));
  EXPECT_EQ(text("source-text"), kIdle);

  page.answers.erase("start_recording");
  choose("mode", "live");
  page.click("talk");
  ASSERT_TRUE(page.wait_js(text_of("source-text") + " === 'Listening…'"));
  page.click("talk");
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Start listening'"));
  EXPECT_EQ(text("source-text"), kIdle);
}

}  // namespace
}  // namespace brenvik::testing
