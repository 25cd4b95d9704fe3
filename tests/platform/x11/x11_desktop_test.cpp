/*
 * Runs the hot keys, the clipboard, pasting and a whole dictation against a real X server. The
 * other side is played by separate programs: xdotool presses the keys, and xclip owns or reads the
 * clipboard. The test's main thread has to keep the GTK loop turning, so clipboard calls that wait
 * go through off_main(), and a command that may need an answer from this process goes through
 * run_pumping(). Effects arrive asynchronously: an expected one is awaited with pump_until(),
 * while an unwanted one is given a fixed time to show up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "platform/clipboard/clipboard.h"
#include "platform/x11/hot_keys.h"
#include "platform/x11/synthetic_keys.h"
#include "tests/pipeline/dictation/dictation_fixture.h"
#include "tests/platform/x11/desktop_fixture.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::run_pumping;
using x11::HotKey;
using x11::KeyState;

const HotKey kAltSpace{x11::modifier::alt, "space"};
const HotKey kAltShiftSpace{x11::modifier::alt | x11::modifier::shift, "space"};

// Runs `f` on another thread while the main loop serves the clipboard; its result.
template <class F>
auto off_main(F f) {
  // The async policy matters: a deferred call would never become ready, and would then run inside
  // get() on the main thread, with nobody serving the loop.
  auto result = std::async(std::launch::async, std::move(f));
  pump_until([&] { return result.wait_for(0s) == std::future_status::ready; });
  return result.get();
}

void xdotool(const std::string &args) {
  // A fatal assertion leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so a machine without a usable
    // display reports the reason instead of failures.
    if (auto why = testing::use_gtk_desktop()) GTEST_SKIP() << *why;
  }
};

struct Seen {
  HotKey key;
  KeyState state;
  bool operator==(const Seen &) const = default;
};
// Lets gtest print the key and the direction when two lists of events differ.
std::ostream &operator<<(std::ostream &out, const Seen &s) {
  return out << s.key.modifiers << "+" << s.key.key << (s.state == KeyState::pressed ? " down" : " up");
}

// Each case holds a chord through repeated presses, lets its keys go in the given order, and
// expects exactly one press and one release.
TEST_F(X11Desktop, HotKeysReportOnePressAndOneReleaseWhateverTheOrderAndTheLocks) {
  std::vector<Seen> seen;
  auto keys = x11::HotKeys::open([&](const HotKey &k, KeyState s) { seen.push_back({k, s}); });
  ASSERT_TRUE(keys) << keys.error().chain();
  ASSERT_TRUE((*keys)->register_hot_key(kAltSpace));
  ASSERT_TRUE((*keys)->register_hot_key(kAltShiftSpace));
  // `down` is pressed as one chord, `up` lists the keys in the order they are let go, and `key` is
  // what must be reported. X matches a grab's modifiers exactly, so with Num Lock on, a grab for
  // Alt alone would miss the key; the last case covers that.
  struct Case {
    const char *name;
    const char *down;
    std::vector<const char *> up;
    HotKey key;
    bool num_lock;
  } cases[] = {
      {"Alt let go first", "alt+space", {"alt", "space"}, kAltSpace, false},
      {"Space let go first", "alt+space", {"space", "alt"}, kAltSpace, false},
      {"with Shift", "alt+shift+space", {"shift", "alt", "space"}, kAltShiftSpace, false},
      {"with Num Lock on", "alt+space", {"alt", "space"}, kAltSpace, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The same registrations serve all the cases, so what the previous one left must go.
    seen.clear();
    if (c.num_lock) xdotool("key Num_Lock");
    xdotool(std::string("keydown ") + c.down);
    // Held long enough for the server's own auto-repeat, and a repeated press on top.
    pump_for(800ms);
    // Space is still down here, so this must not count as a second press.
    xdotool("keydown space");
    pump_for(100ms);
    for (const char *key : c.up) xdotool(std::string("keyup ") + key);
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }, 5s));
    // Two events end the wait above; this extra time lets a surplus third one arrive and break the
    // exact comparison below.
    pump_for(100ms);
    EXPECT_EQ(seen, (std::vector<Seen>{{c.key, KeyState::pressed}, {c.key, KeyState::released}}));
    // Num Lock is a toggle, so a second stroke puts it back for whatever runs next.
    if (c.num_lock) xdotool("key Num_Lock");
  }
  // Space alone, or with Control, is nobody's shortcut.
  seen.clear();
  xdotool("key space ctrl+space");
  // There is no event to wait for when none is expected, hence a fixed time.
  pump_for(200ms);
  EXPECT_TRUE(seen.empty());
  (*keys)->unregister_all();
  // The very chord that was reported above must now go unnoticed.
  xdotool("key alt+space");
  pump_for(200ms);
  EXPECT_TRUE(seen.empty());
}

TEST_F(X11Desktop, AGrabHeldByAnotherClientIsTheRegistrationFailureOfThatShortcut) {
  Display *other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // Grabs belong to a connection, so a second one in the same process counts as another client.
  // Only Alt+Shift+Space is taken, which leaves Alt+Space free for the check further down.
  XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask | ShiftMask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests; without this the grab might reach the server after the registration it
  // is meant to block.
  XSync(other, False);

  std::vector<Seen> seen;
  auto keys = x11::HotKeys::open([&](const HotKey &k, KeyState s) { seen.push_back({k, s}); });
  ASSERT_TRUE(keys);
  testing::X11Shortcuts facility(**keys);
  Dictation dictation("settings.json", Settings{});
  ::testing::internal::CaptureStderr();
  register_dictation_shortcuts(dictation, facility);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message names Alt+Space, although Alt+Shift+Space is the one taken; the cause in
  // parentheses names the one taken.
  const std::string message =
      "Couldn't register the dictation shortcuts; another app may be using Alt+Space. "
      "(Alt+Shift+Space is grabbed by another program)";
  // The same message is expected in two places: the stored error and, with a prefix and a newline,
  // standard error.
  EXPECT_EQ(dictation.shortcut_error.get(), message);
  EXPECT_EQ(err, "dictation: " + message + "\n");

  // Alt+Space still works.
  xdotool("keydown alt+space");
  xdotool("keyup space alt");
  // Waiting for both events also makes the index below valid.
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }, 5s));
  EXPECT_EQ(seen[0], (Seen{kAltSpace, KeyState::pressed}));

  // Once the other client lets go, a new registration takes both.
  XCloseDisplay(other);
  ::testing::internal::CaptureStderr();
  // Closing a connection releases its grabs, so nothing stands in the way this time.
  register_dictation_shortcuts(dictation, facility);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dictation: shortcuts Alt+Space and Alt+Shift+Space registered\n");
  // A successful registration must also clear the error that the first one left.
  EXPECT_EQ(dictation.shortcut_error.get(), std::nullopt);
}

TEST_F(X11Desktop, PasteTypesIntoTheFocusedEntryAndPutsTheClipboardBack) {
  testing::EntryWindow target;
  // The constructor only waits for the focus; this makes its absence a failure before anything is
  // pasted.
  ASSERT_TRUE(gtk_widget_has_focus(target.entry));
  const unsigned long focus = testing::focused_window();
  // GTK's view was checked above, this is the X server's.
  ASSERT_EQ(focus, target.xid());

  // The widget appears without taking the focus.
  testing::GtkWindows windows;
  windows.add("widget", testing::make_widget_window());
  if (auto widget = widget_window(windows)) widget->show();
  ASSERT_TRUE(place_widget(windows));
  pump_until([&] { return gtk_widget_get_mapped(windows.get("widget")); });
  // Mapping comes first and a change of focus could follow it, so leave time for one before
  // asking.
  pump_for(100ms);
  EXPECT_EQ(testing::focused_window(), focus);

  // Another program owns the clipboard with the user's earlier text.
  ASSERT_TRUE(testing::run_taking_clipboard(
      "printf 'earlier text' | xclip -selection clipboard -i >/dev/null 2>&1"));
  testing::X11DesktopInput desktop;
  ASSERT_TRUE(desktop.is_trusted());
  // An error becomes "?", which shows up as a plain mismatch.
  EXPECT_EQ(off_main([&] { return desktop.read_clipboard_text(); }).value_or("?"), "earlier text");

  // Accented Latin, a dash and right-to-left Arabic: text that must survive as UTF-8 the whole
  // way.
  const std::string text = "Grüße, café à Zürich — مرحبا بالعالم";
  xdotool("keydown alt");  // still held from the shortcut: must not turn Ctrl+V into Ctrl+Alt+V
  auto result = off_main([&] { return paste_text(desktop, text); });
  ASSERT_TRUE(result) << result.error().chain();
  // The keystroke and the clipboard data both reach the entry through the main loop, so a
  // successful paste_text() does not mean that the text is already there.
  ASSERT_TRUE(pump_until([&] { return target.text() == text; }, 5s)) << target.text();
  // This process may be the clipboard's owner now, and then xclip gets its answer only while the
  // loop runs.
  EXPECT_EQ(run_pumping("xclip -o -selection clipboard"), "earlier text");
  EXPECT_EQ(testing::focused_window(), focus);
  // GtkWindows keeps plain pointers and destroys nothing, unlike EntryWindow, which destroys its
  // own window.
  gtk_widget_destroy(windows.get("widget"));
}

TEST_F(X11Desktop, ClipboardTextRoundTripsAndAnEmptyClipboardIsAnError) {
  ASSERT_TRUE(off_main([] { return clipboard::write_text("Łódź ✓"); }));
  // Read by another program first, which shows that the text is really offered over X and not just
  // remembered in this process.
  EXPECT_EQ(run_pumping("xclip -o -selection clipboard"), "Łódź ✓");
  EXPECT_EQ(off_main([] { return clipboard::read_text(); }).value_or("?"), "Łódź ✓");

  // An image on the clipboard is not text. The answer comes from xclip, through the main
  // loop; a loaded machine may take longer than the usual wait.
  ASSERT_TRUE(testing::run_taking_clipboard(
      "printf 'GIF89a' | xclip -selection clipboard -t image/gif -i >/dev/null 2>&1"));
  // The bytes are plain ASCII but offered only as image/gif, so it is the offered type that
  // decides, not the content.
  auto answer = off_main([] { return clipboard::read_text(20s); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the clipboard holds no text");
}

// The whole way: a held Alt+Shift+Space over the entry, audio whose words are known,
// the translation typed into the entry and the clipboard given back.
TEST_F(X11Desktop, HoldingTheTranslateShortcutTypesTheTranslationIntoTheEntry) {
  if (!testing::live_stream_steps_built()) GTEST_SKIP() << "the live stream steps are not built yet";
  testing::TempDir dir;
  // The first reply settles "good morning" and leaves "fri" pending; the second brings "friends".
  // The text to translate must be "good morning friends", without the pending piece.
  testing::StreamScript::reset({R"({"text":"good morning","pending":"fri","language":"en"})"},
                               R"({"text":"friends"})");
  testing::EntryWindow target;
  auto windows = std::make_shared<testing::GtkWindows>();
  windows->add("widget", testing::make_widget_window());
  auto sink = std::make_shared<testing::RecordingSink>();
  auto dictation = std::make_shared<Dictation>("settings.json", Settings{});
  dictation->target_language.set("fr");
  // The test fires this timer by hand, so the widget's hiding does not depend on real time.
  testing::ManualTimer timer;
  DictationContext context{
      sink,
      testing::start_scripted_speech_worker(dir, true),
      testing::scripted_translation([](std::string text, std::string, std::string) -> Result<std::string> {
        // Wrongly joined words would be typed as "unexpected: ..." and appear in the failure
        // message, instead of leaving only a timeout.
        return text == "good morning friends" ? "bonjour les amis, ça va ? صباح الخير"
                                              : "unexpected: " + text;
      }),
      std::make_shared<MicrophoneClaim>(),
      [] {},
      testing::scripted_dictation_microphone({AudioChunk(16000, 0.0f), AudioChunk(800, 0.0f)},
                                             16000),
      windows,
      std::make_shared<testing::X11DesktopInput>(),
      timer.timer()};
  auto control = DictationControl::start(dictation, std::move(context));
  ASSERT_TRUE(control);
  // The callback refers to `control`, which is declared before `keys` and so is destroyed after
  // it.
  auto keys = x11::HotKeys::open([&](const HotKey &k, KeyState s) {
    toggle_dictation(**control, Shortcut{k.modifiers, k.key},
                     s == KeyState::pressed ? ShortcutState::pressed : ShortcutState::released);
  });
  ASSERT_TRUE(keys);
  testing::X11Shortcuts facility(**keys);
  ::testing::internal::CaptureStderr();
  register_dictation_shortcuts(*dictation, facility);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(testing::run_taking_clipboard(
      "printf 'before dictation' | xclip -selection clipboard -i >/dev/null 2>&1"));
  const unsigned long focus = testing::focused_window();

  xdotool("keydown alt+shift+space");
  // The keys stay down until the dictation is active, so that the release ends a running
  // dictation.
  ASSERT_TRUE(pump_until([&] { return is_dictation_active(*dictation); }, 10s));
  pump_until([&] { return gtk_widget_get_mapped(windows->get("widget")); }, 5s);
  EXPECT_EQ(testing::focused_window(), focus);
  xdotool("keyup alt shift space");
  ASSERT_TRUE(pump_until([&] { return target.text() == "bonjour les amis, ça va ? صباح الخير"; }, 20s))
      << target.text();
  // fire(0) below needs a delay to have been asked for, and that may come a little after the text
  // appears in the entry.
  ASSERT_TRUE(pump_until([&] { return timer.delays().size() == 1; }));
  const auto events = testing::widget_events(*sink);
  ASSERT_FALSE(events.empty());
  // Typing must be the last thing the widget was told, with the translated text and the target
  // language set above.
  EXPECT_EQ(events.back(), (testing::SeenEvent{"typed", "bonjour les amis, ça va ? صباح الخير", "",
                                               "translated", "fr", ""}));
  EXPECT_EQ(run_pumping("xclip -o -selection clipboard"), "before dictation");
  timer.fire(0);
  // Firing the timer may hide the widget only through a task on the main loop, so wait for it.
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(windows->get("widget")); }));
  (*control)->flush();
  gtk_widget_destroy(windows->get("widget"));
}

}  // namespace
}  // namespace brenvik
