// The main window's page after failures, races and at both window sizes, in the real
// window: what a user sees, checked on the page itself, with screenshots of each state
// under build/artefacts/.
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/session/meeting_audio.h"
#include "pipeline/session/meeting_audio_recovery.h"
#include "shell/app/setup.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/shell/page/page_rig.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik::testing {
namespace {

constexpr const char *kIdle = "Hold the button and speak. What you say appears here.";

std::string text_of(const std::string &id) {
  return "document.getElementById('" + id + "').textContent";
}

// Whether the element's whole text is in view: nothing cut off inside it, and the element
// itself inside the window.
std::string whole(const std::string &id) {
  return "(() => { const e = document.getElementById('" + id + "'); const r = e.getBoundingClientRect(); "
         "return e.textContent !== '' && e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1 && "
         "r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; })()";
}

// The controls of the main view that lie outside their panel or row (or the row outside
// the window), as "control in container" texts; empty when all fit.
constexpr const char *kOutside = R"((() => {
  const out = [];
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const name = (e) => e.id || e.className || e.tagName;
  const boxes = '#main .language-bar, #main .panel, #main .controls, #main .status-bar, #setup .model-row, #setup .setup-footer';
  for (const box of document.querySelectorAll(boxes)) {
    if (box.offsetParent === null) continue;
    const b = box.getBoundingClientRect();
    // The languages view scrolls as a whole; the main view never does.
    if (box.closest('#main') && !inside(b, view)) out.push(name(box) + ' in the window');
    for (const c of box.querySelectorAll('button, select, .meter, .lang-tag, #status')) {
      if (c.hidden || c.offsetParent === null) continue;
      if (!inside(c.getBoundingClientRect(), b)) out.push(name(c) + ' in ' + name(box));
    }
  }
  return out;
})())";

// The status line holds more than its two lines show, and ends in an ellipsis.
constexpr const char *kCutWithEllipsis = R"((() => {
  const e = document.getElementById('status');
  return e.scrollHeight > e.clientHeight && e.classList.contains('cut') &&
      getComputedStyle(e, '::after').content.includes('…');
})())";

class MainPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = page.open()) GTEST_SKIP() << *why;
  }
  void choose(const std::string &select, const std::string &value) { page.choose(select, value); }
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
  EXPECT_EQ(text("source-text"), kIdle);
  page.shot("main-bad-wav-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("main-bad-wav-480x560");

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

// A translation still on its way when the user changes From, To or the transcript
// belongs to the old choice: it never shows.
TEST_F(MainPage, AChangeOfLanguageOrTranscriptDropsTheTranslationOnItsWay) {
  struct Case {
    const char *name;
    std::function<void()> change;  // the change made while the reply is on its way
  };
  std::vector<Case> cases = {
      {"To changed to a language that is not installed", [&] { choose("to", "es"); }},
      {"From changed", [&] { choose("from", "en"); }},
      {"a new transcript", [&] {
         page.emit("transcript", {{"text", "Good night"}, {"pending", ""}, {"language", "en"},
                                  {"append", false}, {"done", true}, {"ttft_ms", 0}});
         ASSERT_TRUE(page.wait_js(text_of("source-text") + " === 'Good night'"));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    choose("from", "auto");
    page.emit("transcript", {{"text", "Hello"}, {"pending", ""}, {"language", "en"},
                             {"append", false}, {"done", true}, {"ttft_ms", 0}});
    ASSERT_TRUE(page.wait_js(text_of("source-text") + " === 'Hello'"));
    choose("to", "de");
    ASSERT_TRUE(page.wait_js(text_of("target-text") + " === '[de] Hello'"));
    page.holding = {"translate_text"};
    choose("to", "fr");
    ASSERT_TRUE(page.wait_until([&] { return page.held("translate_text") == 1; }));
    c.change();
    page.settle_reply("translate_text", 0, true, "\"[fr] Hello\"");
    // A script run after the reply went out runs after the page has handled it.
    page.js("0");
    EXPECT_NE(text("target-text"), "[fr] Hello");
    page.holding.clear();
  }
  page.shot("main-translation-after-changes-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("main-translation-after-changes-480x560");
}

// get_status replies answer from threads of their own and may land out of order: only
// the reply of the latest request counts.
TEST_F(MainPage, AnOlderStatusReplyThatLandsLastIsDropped) {
  page.click("manage");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  page.holding = {"get_status"};
  page.emit("status-changed", nullptr);
  page.emit("status-changed", nullptr);
  ASSERT_TRUE(page.wait_until([&] { return page.held("get_status") == 2; }));
  page.js(R"((() => {
    window.spanishActions = [];
    const list = document.getElementById('language-list');
    new MutationObserver(() => {
      const row = document.getElementById('model-es');
      if (row) spanishActions.push(row.querySelector('.model-action').textContent);
    }).observe(list, { childList: true, subtree: true });
  })())");
  json downloading = page.status;
  downloading["downloading"] = {"es"};
  page.settle_reply("get_status", 1, true, downloading.dump());
  ASSERT_TRUE(page.wait_js("document.querySelector('#model-es .model-action').textContent === 'Cancel'"));
  page.settle_reply("get_status", 0, true, page.status.dump());
  // A third request, answered at once, lands after the old one.
  downloading["brenvik_size"] = 18000000;
  page.status = downloading;
  page.holding.clear();
  page.emit("status-changed", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("brenvik-size") + " === '18 MB'"));
  json seen = page.js("spanishActions");
  for (const auto &t : seen) EXPECT_EQ(t.get<std::string>(), "Cancel") << seen.dump();
  page.shot("languages-downloading-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("languages-downloading-480x560");
}

// A refused Delete or Download shows in the languages view itself, whole: the main view's
// status line is hidden while this view is shown.
TEST_F(MainPage, ARefusedDeleteOrDownloadShowsInTheLanguagesView) {
  const std::string cannot = "could not delete /home/ana/.local/share/com.qartex.brenviktranslator/models/packs/de_en";
  page.answers["delete_language"] = {false, cannot};
  page.answers["download"] = {false, "not enough disk space: need 175 MB, 12 MB free in /home/ana/.local/share/com.qartex.brenviktranslator/models"};
  page.click("manage");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  for (auto [width, height] : {std::pair{620, 680}, std::pair{480, 560}}) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(page.resize(width, height));
    page.js("document.getElementById('setup').scrollTop = 0");
    page.js("document.querySelector('#model-de .model-action .danger').click()");
    ASSERT_TRUE(page.wait_js(text_of("setup-error") + " === " + json(cannot).dump())) << text("setup-error");
    // In view, where the user clicked: the error line is scrolled to.
    EXPECT_TRUE(page.wait_js(whole("setup-error")));
    page.shot("languages-delete-failed-" + size);
    page.js("document.getElementById('setup').scrollTop = 0");
    page.js("document.querySelector('#model-es .model-action .primary').click()");
    ASSERT_TRUE(page.wait_js(text_of("setup-error") + ".startsWith('not enough disk space')")) << text("setup-error");
    EXPECT_TRUE(page.wait_js(whole("setup-error")));
  }
}

// The controls row never moves under the pointer whatever the status line says: the
// line keeps its height of two lines, ends a longer text with an ellipsis and holds it
// whole in its tooltip; a meeting line names the file, its tooltip the whole path.
TEST_F(MainPage, TheControlsStayPutWhateverTheStatusLineSays) {
  const std::string meeting =
      "/home/ana/Documents/Brenvik Translator/Meeting 2026-12-16 20-15-03.txt";
  std::string error =
      "could not download "
      "https://downloads.example.org/brenvik/packs/2026-11/translate-de_en-1_9.argosmodel: ";
  while (error.size() < 400)
    error += "the server closed the connection before the end of the file; ";
  error.resize(400);
  const std::string rects =
      "JSON.stringify(['talk', 'open-file'].map((id) => { const r = document.getElementById(id)"
      ".getBoundingClientRect(); return [id, r.x, r.y, r.width, r.height]; }))";
  for (auto [width, height] : {std::pair{620, 680}, std::pair{480, 560}}) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(page.resize(width, height));
    ASSERT_TRUE(page.wait_js("!document.getElementById('main').hidden"));
    page.emit("notice", "");
    ASSERT_TRUE(page.wait_js(text_of("status") + " === ''"));
    const json empty = page.js(rects);
    page.shot("main-status-empty-" + size);

    page.emit("meeting-started", meeting);
    ASSERT_TRUE(
        page.wait_js(text_of("status") +
                     " === 'Recording a meeting · saving to Meeting 2026-12-16 20-15-03.txt'"))
        << text("status");
    EXPECT_EQ(page.js("document.getElementById('status').title"),
              "Recording a meeting · saving to " + meeting);
    EXPECT_EQ(page.js("document.getElementById('reveal').title"), meeting);
    EXPECT_TRUE(page.js("!document.getElementById('reveal').hidden").get<bool>());
    EXPECT_EQ(page.js(rects), empty);
    page.shot("main-status-meeting-" + size);

    page.emit("error", error);
    ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(error).dump()));
    EXPECT_EQ(page.js("document.getElementById('status').title"), error);
    // Cut after two lines, with the ellipsis over the end: the element holds the whole text.
    EXPECT_TRUE(page.js(kCutWithEllipsis).get<bool>());
    EXPECT_EQ(page.js(rects), empty);
    EXPECT_EQ(page.js(kOutside), json::array());
    page.shot("main-status-long-error-" + size);

    page.emit("notice", "");
    ASSERT_TRUE(page.wait_js(text_of("status") + " === ''"));
    EXPECT_EQ(page.js(rects), empty);
  }
}

// How the status line shows its text: the lines its characters fall on, the character
// before each line's first one, how many characters lie outside the line's box, and
// whether the text spills sideways.
constexpr const char *kStatusLines = R"((() => {
  const e = document.getElementById('status');
  const box = e.getBoundingClientRect();
  const tops = [], before = [];
  let outside = 0, previous = '';
  for (const node of e.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE) continue;
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getClientRects()[0];
      if (rect && rect.width > 0) {
        const top = Math.round(rect.top);
        if (!tops.includes(top)) {
          tops.push(top);
          if (tops.length > 1) before.push(previous);
        }
        if (rect.bottom > box.bottom + 0.5 || rect.right > box.right + 0.5) outside++;
      }
      previous = node.data[i];
    }
  }
  return { lines: tops.length, before, outside, sideways: e.scrollWidth > e.clientWidth + 1 };
})())";

// At the default width a message of about a hundred characters reads whole on the status
// line's two lines, a path breaking after one of its folders; a longer one, or a word
// longer than the line, ends in the second line with the whole text in the tooltip.
TEST_F(MainPage, AMessageReadsWholeOnTwoLinesAndALongerOneInItsTooltip) {
  const std::string bad_file =
      "could not open /home/ana/Recordings/December/interview_with_the_mayor_of_brenvik.wav: "
      "no RIFF tag";
  const std::string failed_load =
      "could not load the speech model for ar: Failed to create a context for "
      "/home/ana/.local/share/com.qartex.brenviktranslator/models/speech/ar.bin: "
      "the file is too short";
  const std::string digest = "checksum mismatch: " + std::string(130, 'e') + "3f";
  ASSERT_TRUE(page.resize(620, 680));
  page.emit("error", bad_file);
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(bad_file).dump()));
  json shown = page.js(kStatusLines);
  EXPECT_EQ(shown["lines"], 2) << shown.dump();
  EXPECT_EQ(shown["outside"], 0) << shown.dump();
  EXPECT_EQ(shown["before"], json::array({"/"})) << shown.dump();
  EXPECT_TRUE(page.js("(() => { const e = document.getElementById('status'); "
                      "return e.scrollHeight <= e.clientHeight && "
                      "!e.classList.contains('cut'); })()")
                  .get<bool>());
  EXPECT_EQ(page.js("document.getElementById('status').title"), bad_file);
  page.shot("main-status-two-lines-620x680");
  // The smallest window has less room: the same text ends in the ellipsis there, and
  // reads whole again once the window is wide again.
  ASSERT_TRUE(page.resize(480, 560));
  EXPECT_TRUE(page.wait_js(kCutWithEllipsis));
  page.shot("main-status-two-lines-480x560");
  ASSERT_TRUE(page.resize(620, 680));
  EXPECT_TRUE(page.wait_js("!document.getElementById('status').classList.contains('cut')"));

  for (const std::string &text : {failed_load, digest}) {
    SCOPED_TRACE(text);
    page.emit("error", text);
    ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(text).dump()));
    shown = page.js(kStatusLines);
    EXPECT_GT(shown["lines"].get<int>(), 2) << shown.dump();
    EXPECT_GT(shown["outside"].get<int>(), 0) << shown.dump();
    EXPECT_FALSE(shown["sideways"].get<bool>()) << shown.dump();
    EXPECT_TRUE(page.js(kCutWithEllipsis).get<bool>());
    for (const auto &c : shown["before"])
      EXPECT_TRUE(c == " " || c == "/" || text == digest) << shown.dump();
    EXPECT_EQ(page.js("document.getElementById('status').title"), text);
    page.shot(std::string(text == digest ? "main-status-long-word" : "main-status-clamped") +
              "-620x680");
  }

  // A message that arrives while the languages view hides the line is cut once it shows.
  page.js("document.getElementById('manage').click()");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  page.emit("error", failed_load);
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(failed_load).dump()));
  page.js("document.getElementById('setup-done').click()");
  ASSERT_TRUE(page.wait_js("!document.getElementById('main').hidden"));
  EXPECT_TRUE(page.wait_js(kCutWithEllipsis));
}

// A long error a user needs read whole: in the languages view's error line at both window
// sizes (the view scrolls to it), and whole in the status line's tooltip.
TEST_F(MainPage, LongErrorTextsReadWhole) {
  const std::string by_hand =
      "the Brenvik speech model can't be downloaded: this build names no verified copy of it; "
      "place "
      "brenvik.qelt by hand in the models folder "
      "/home/ana/.local/share/com.qartex.brenviktranslator/models";
  const std::string url_failure =
      "could not download "
      "https://downloads.example.org/brenvik/packs/2026-11/translate-de_en-1_9.argosmodel: "
      "HTTP status 404";
  for (auto [width, height] : {std::pair{620, 680}, std::pair{480, 560}}) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(page.resize(width, height));
    page.js(
        "document.getElementById('setup-done').disabled = false; "
        "document.getElementById('setup-done').click()");
    ASSERT_TRUE(page.wait_js("!document.getElementById('main').hidden"));
    page.emit(
        "download",
        {{"id", "de"}, {"done", 0}, {"total", 0}, {"finished", true}, {"error", url_failure}});
    const std::string failed = "German download failed: " + url_failure;
    ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(failed).dump()));
    EXPECT_EQ(page.js("document.getElementById('status').title"), failed);
    page.shot("main-download-failed-" + size);

    page.click("manage");
    ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
    page.emit(
        "download",
        {{"id", "brenvik"}, {"done", 0}, {"total", 0}, {"finished", true}, {"error", by_hand}});
    ASSERT_TRUE(
        page.wait_js(text_of("setup-error") + " === " + json("Speech model: " + by_hand).dump()));
    EXPECT_TRUE(page.wait_js(
        "(() => { const f = document.querySelector('.setup-footer').getBoundingClientRect(); "
        "return f.bottom <= document.getElementById('setup').scrollHeight; })()"));
    page.js("document.getElementById('setup-error').scrollIntoView()");
    EXPECT_TRUE(page.wait_js(whole("setup-error")));
    EXPECT_EQ(page.js(kOutside), json::array());
    page.shot("languages-by-hand-" + size);
  }
}

// At first start (nothing installed, every row offering its download) the languages
// view fits the default window without a scroll bar; at the smallest size it scrolls.
TEST_F(MainPage, TheFirstStartsLanguagesViewFitsTheDefaultWindow) {
  page.status["brenvik_installed"] = false;
  page.status["brenvik_ready"] = false;
  for (auto &l : page.status["languages"]) l["installed"] = l["code"] == "en";
  ASSERT_TRUE(page.reload());
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  ASSERT_TRUE(page.resize(620, 680));
  const std::string heights =
      "(() => { const s = document.getElementById('setup'); "
      "return [s.scrollHeight, s.clientHeight]; })()";
  json h = page.js(heights);
  EXPECT_LE(h[0].get<int>(), h[1].get<int>()) << h.dump();
  EXPECT_EQ(page.js(kOutside), json::array());
  page.shot("languages-first-start-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  EXPECT_EQ(page.js(kOutside), json::array());
  page.shot("languages-first-start-480x560");
}

// The speech model placed by hand while the program runs, as its own message asks: the
// page's next status request (here after a language's Download) has the core load it, and
// the load's "status-changed" enables "Start translating".
TEST_F(MainPage, AModelPlacedByHandIsLoadedAndStartTranslatingEnabled) {
  page.real = {"get_status"};
  page.click("manage");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  page.emit("status-changed", nullptr);
  ASSERT_TRUE(page.wait_js(
      "document.querySelector('#model-brenvik .model-action').textContent.startsWith('Download')"));
  EXPECT_TRUE(page.js("document.getElementById('setup-done').disabled").get<bool>());

  auto checkpoint = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  write_file(page.data / "models" / "brenvik.qelt",
             std::string(checkpoint.image.begin(), checkpoint.image.end()));
  page.js("document.querySelector('#model-es .model-action .primary').click()");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup-done').disabled"))
      << page.js("document.querySelector('#model-brenvik .model-action').textContent");
  EXPECT_EQ(page.js("document.querySelector('#model-brenvik .model-action').textContent"),
            "✓ Installed");
  page.shot("languages-model-placed-by-hand-620x680");
}

// The same, when the user comes back to the window after placing the file: the window
// gaining the focus asks for the status, and the core loads the file it finds.
TEST_F(MainPage, AModelPlacedByHandIsLoadedWhenTheWindowGainsTheFocus) {
  page.real = {"get_status"};
  // Not through the pointer: a click would give the window the focus now.
  page.js("document.getElementById('manage').click()");
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup').hidden"));
  page.emit("status-changed", nullptr);
  ASSERT_TRUE(page.wait_js(
      "document.querySelector('#model-brenvik .model-action').textContent.startsWith('Download')"));

  auto checkpoint = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  write_file(page.data / "models" / "brenvik.qelt",
             std::string(checkpoint.image.begin(), checkpoint.image.end()));
  page.refocus();
  ASSERT_TRUE(page.wait_js("!document.getElementById('setup-done').disabled"))
      << page.js("document.querySelector('#model-brenvik .model-action').textContent");
  EXPECT_EQ(page.js("document.querySelector('#model-brenvik .model-action').textContent"),
            "✓ Installed");
}

// The level meter's width, and whether it lies in the talk button's row (its middle
// within the button's height).
constexpr const char *kMeter = R"((() => {
  const m = document.querySelector('.meter').getBoundingClientRect();
  const t = document.getElementById('talk').getBoundingClientRect();
  const middle = (m.top + m.bottom) / 2;
  return { width: m.width, beside: middle > t.top && middle < t.bottom && m.left >= t.right };
})())";

// At the smallest and the default size every control lies inside its panel, the level
// meter keeps a usable width beside the talk button (also while the button reads its
// longest label), and a click into a transcript panel draws no focus ring.
TEST_F(MainPage, EveryControlFitsItsPanelAndAClickDrawsNoFocusRing) {
  for (auto [width, height] : {std::pair{480, 560}, std::pair{620, 680}}) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(page.resize(width, height));
    const double usable = width < 560 ? 48.0 : 60.0;
    for (const char *mode : {"hold", "meeting"}) {
      choose("mode", mode);
      EXPECT_EQ(page.js(kOutside), json::array()) << mode;
      json meter = page.js(kMeter);
      EXPECT_TRUE(meter["beside"].get<bool>()) << meter.dump();
      EXPECT_GE(meter["width"].get<double>(), usable) << meter.dump();
    }
    page.shot("main-controls-" + size);
    choose("mode", "hold");
    const std::string pointer =
        "document.getElementById('talk').dispatchEvent(new PointerEvent('pointer";
    page.js(pointer + "down', { button: 0 }))");
    ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Release to translate'"));
    EXPECT_EQ(page.js(kOutside), json::array());
    EXPECT_TRUE(page.js(kMeter)["beside"].get<bool>());
    page.shot("main-controls-recording-" + size);
    page.js(pointer + "up', { button: 0 }))");
    ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Working…'"));
    page.emit("session-ended", nullptr);
    ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk'"));
    page.click("source-text");
    ASSERT_TRUE(page.wait_js("document.activeElement.id === 'source-text'"));
    EXPECT_EQ(page.js("getComputedStyle(document.getElementById('source-text')).outlineStyle"), "none");
    page.shot("main-clicked-transcript-" + size);
    // From the keyboard the focus still shows.
    page.key("key", "shift+Tab");
    page.key("key", "Tab");
    ASSERT_TRUE(page.wait_js("document.activeElement.id === 'source-text'"));
    EXPECT_NE(page.js("getComputedStyle(document.getElementById('source-text')).outlineStyle"), "none");
  }
}

// What a run killed in a meeting leaves in `data`: the meeting file (in `meetings`) with
// one entry and the copy of its audio, unlocked.
void leave_a_killed_meeting(const std::filesystem::path &data, const std::filesystem::path &meeting) {
  write_file(meeting,
             "# Meeting, Thursday 17 December 2026, 10:00\n\n"
             "Transcribed offline by Brenvik Translator. Spoken: German. Translated into: English.\n\n"
             "**[00:00:02]** Guten Tag.\n> Good day.\n\n");
  auto audio = MeetingAudio::create(meeting_audio_dir(data), meeting, 16000, "de");
  ASSERT_TRUE(audio) << audio.error().chain();
  std::vector<float> chunk(1600, 0.25f);
  for (int c = 0; c < 40; ++c) ASSERT_TRUE((*audio)->append(chunk));
}

// The start-up's recovery of what killed runs left, found before the page listens and
// held for it as the program holds it; the model still loading when the page starts.
class StartUpNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    page.status["brenvik_ready"] = false;
    meetings = page.data.path() / "Documents" / "Brenvik Translator";
  }
  // Opens the page once the recovery has run (or, `in_background`, as it runs).
  std::optional<std::string> start(bool in_background = false) {
    page.before_page = [&, in_background] {
      if (in_background) {
        recover_meeting_audio_in_background(page.data.path(), meetings, page.start_up_events);
      } else {
        auto outcome = recover_meeting_audio(meeting_audio_dir(page.data.path()), meetings);
        tell_meeting_audio_recovery(outcome, *page.start_up_events);
      }
    };
    return page.open();
  }
  std::string text(const std::string &id) { return page.js(text_of(id)).get<std::string>(); }
  // The model has loaded: its "status-changed" brings the page the record that says so.
  void model_loaded() {
    page.status["brenvik_ready"] = true;
    page.emit("status-changed", nullptr);
  }
  // The line still says it once a message of its kind would have been cleared: a timer of
  // the page set now runs after the one that showing it would have set.
  void expect_it_stays(const std::string &said, int clears_after_ms) {
    page.js("window.pastItsTime = false; setTimeout(() => { window.pastItsTime = true; }, " +
            std::to_string(clears_after_ms + 500) + ")");
    ASSERT_TRUE(page.wait_js("window.pastItsTime"));
    EXPECT_EQ(text("status"), said);
  }

  PageRig page;
  std::filesystem::path meetings;
};

constexpr const char *kLoading = "Loading speech model…";

// Whether every character of `part` (its first occurrence in the status line's text) is
// drawn inside the line's box, not cut off under its ellipsis.
std::string on_the_line(const std::string &part) {
  return R"((() => {
    const e = document.getElementById('status');
    const box = e.getBoundingClientRect();
    const nodes = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE);
    const whole = nodes.map((n) => n.data).join('');
    let at = whole.indexOf()" + json(part).dump() + R"();
    if (at < 0) return false;
    for (let i = 0, end = at + )" + json(part).dump() + R"(.length; i < end; i++) {
      let k = i, n = 0;
      while (k >= nodes[n].length) k -= nodes[n++].length;
      if (i < at) continue;
      const range = document.createRange();
      range.setStart(nodes[n], k);
      range.setEnd(nodes[n], k + 1);
      const r = range.getClientRects()[0];
      if (!r || r.bottom > box.bottom + 0.5 || r.right > box.right + 0.5) return false;
    }
    return true;
  })())";
}

// The notice waits for "Loading speech model…", follows the "status-changed" that says the
// model is ready, names the WAV by its file name (whole on the line at the window's first
// size) and its path in the tooltip, and stays.
TEST_F(StartUpNotice, OneWavRecoveredWhileTheModelLoadsIsToldOnceItHasLoaded) {
  const auto wav = meetings / "Meeting 2026-12-17 10.00.wav";
  leave_a_killed_meeting(page.data.path(), meetings / "Meeting 2026-12-17 10.00.md");
  if (auto why = start()) GTEST_SKIP() << *why;
  ASSERT_TRUE(std::filesystem::exists(wav));
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(kLoading).dump())) << text("status");
  // The held event came with the start-up's reply, yet the loading text is not covered.
  EXPECT_EQ(page.js("document.getElementById('status').title"), kLoading);

  model_loaded();
  const std::string said =
      "The audio of a meeting that ended with the program is in “Meeting 2026-12-17 10.00.wav”; "
      "open it with Open WAV…";
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(said).dump())) << text("status");
  EXPECT_EQ(page.js("document.getElementById('status').title"),
            "The audio of a meeting that ended with the program is in “" + wav.string() +
                "”; open it with Open WAV…");
  EXPECT_FALSE(
      page.js("document.getElementById('status').classList.contains('error')").get<bool>());
  // At the window's first size the file's name reads on the line; the line may end in the
  // ellipsis after it.
  EXPECT_TRUE(page.js(on_the_line("“Meeting 2026-12-17 10.00.wav”")).get<bool>());
  page.shot("main-recovered-audio-620x680");
  ASSERT_TRUE(page.resize(480, 560));
  page.shot("main-recovered-audio-480x560");
  expect_it_stays(said, 5000);
}

// A model that takes longer than the loading text's time: the notice follows that time.
TEST_F(StartUpNotice, AModelSlowerThanTheLoadingTextGetsTheNoticeAfterItsTime) {
  leave_a_killed_meeting(page.data.path(), meetings / "Meeting 2026-12-17 10.00.md");
  if (auto why = start()) GTEST_SKIP() << *why;
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(kLoading).dump())) << text("status");
  ASSERT_TRUE(page.wait_js(text_of("status") + ".startsWith('The audio of a meeting that ended')"))
      << text("status");
  EXPECT_TRUE(
      page.js(text_of("status") + ".includes('“Meeting 2026-12-17 10.00.wav”')").get<bool>());
}

// The model fails to load while its loading text is shown: the error the core sends then
// keeps the line for its whole time, past the loading text's, and the notice follows it.
TEST_F(StartUpNotice, AModelThatFailedToLoadKeepsItsErrorOnTheLineForItsTime) {
  leave_a_killed_meeting(page.data.path(), meetings / "Meeting 2026-12-17 10.00.md");
  if (auto why = start()) GTEST_SKIP() << *why;
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(kLoading).dump())) << text("status");
  const std::string failed = "Couldn't read the Brenvik model at " +
                             (page.data.path() / "models" / "brenvik.qelt").string() +
                             ": Input/output error";
  page.emit("error", json(failed));
  page.emit("status-changed", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(failed).dump())) << text("status");
  expect_it_stays(failed, 5000);
  ASSERT_TRUE(page.wait_js(text_of("status") + ".startsWith('The audio of a meeting that ended')"))
      << text("status");
  EXPECT_FALSE(
      page.js("document.getElementById('status').classList.contains('error')").get<bool>());
}

// Two WAVs are one message: two names would not fit the line at the window's first size,
// so it says how many and in which folder, and the tooltip names each by its whole path.
// The recovery runs on its thread of its own while the page starts.
TEST_F(StartUpNotice, TwoWavsRecoveredAreOneMessageSayingHowManyAndWhere) {
  leave_a_killed_meeting(page.data.path(), meetings / "Meeting 2026-12-17 10.00.md");
  leave_a_killed_meeting(page.data.path(), meetings / "Meeting 2026-12-16 09.30.md");
  if (auto why = start(true)) GTEST_SKIP() << *why;
  ASSERT_TRUE(page.wait_until([&] {
    return std::filesystem::exists(meetings / "Meeting 2026-12-16 09.30.wav") &&
           std::filesystem::exists(meetings / "Meeting 2026-12-17 10.00.wav");
  }));
  model_loaded();
  const std::string said =
      "The audio of 2 meetings that ended with the program is in “Brenvik Translator”; open "
      "them with Open WAV…";
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(said).dump())) << text("status");
  EXPECT_EQ(page.js("document.getElementById('status').title"),
            "The audio of 2 meetings that ended with the program is beside their files: “" +
                (meetings / "Meeting 2026-12-16 09.30.wav").string() + "”, “" +
                (meetings / "Meeting 2026-12-17 10.00.wav").string() +
                "”; open them with Open WAV…");
  EXPECT_TRUE(page.js(on_the_line("2 meetings")).get<bool>());
  EXPECT_TRUE(page.js(on_the_line("“Brenvik Translator”")).get<bool>());
  page.shot("main-recovered-audio-two-620x680");
}

// A copy that cannot be written (its meeting's folder is gone) is an error naming the
// meeting file, with the whole path and the reason in the tooltip, and it stays.
TEST_F(StartUpNotice, ACopyKeptForTheNextStartIsAnErrorThatStays) {
  const auto meeting = meetings / "Meeting 2026-12-18 09.30.md";
  leave_a_killed_meeting(page.data.path(), meeting);
  std::filesystem::remove_all(meetings);
  if (auto why = start()) GTEST_SKIP() << *why;
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(kLoading).dump())) << text("status");
  model_loaded();
  const std::string said =
      "Couldn't write the audio of a meeting that ended with the program beside "
      "“Meeting 2026-12-18 09.30.md”; it is kept for the next start.";
  ASSERT_TRUE(page.wait_js(text_of("status") + " === " + json(said).dump())) << text("status");
  EXPECT_EQ(page.js("document.getElementById('status').title"),
            "Couldn't write the audio of a meeting that ended with the program beside “" +
                meeting.string() +
                "”: the meeting file and its folder are gone; it is kept for the next start.");
  EXPECT_TRUE(page.js("document.getElementById('status').classList.contains('error')").get<bool>());
  page.shot("main-recovered-audio-kept-620x680");
  expect_it_stays(said, 9000);
  EXPECT_FALSE(std::filesystem::is_empty(meeting_audio_dir(page.data.path())));
}

}  // namespace
}  // namespace brenvik::testing
