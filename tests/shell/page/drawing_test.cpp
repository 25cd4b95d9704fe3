// How the pages are drawn in the real windows: the web views draw without the accelerated
// compositor, and what moves still moves (the talk button's dot while busy) while the
// widget keeps its look on a desktop that composites nothing, and a level fills each
// meter as far as it should. Screenshots of each look under build/artefacts/.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>

#include "shell/app/app_context.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/shell/page/page_rig.h"

namespace brenvik::testing {
namespace {

std::string text_of(const std::string &id) { return "document.getElementById('" + id + "').textContent"; }

std::string artefact(const std::string &name) {
  std::filesystem::create_directories(BRENVIK_ARTEFACT_DIR);
  return std::string(BRENVIK_ARTEFACT_DIR) + "/" + name + ".png";
}

// Screenshot of one X window into `file`, and the colour of its pixel (x, y) as
// ImageMagick prints it ("srgb(28,28,30)").
std::string shot_pixel(unsigned long window, const std::string &file, int x, int y) {
  command_output("import -window " + std::to_string(window) + " " + file);
  std::string pixel = command_output("convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," +
                                     std::to_string(y) + "}]' info:- 2>&1");
  while (!pixel.empty() && (pixel.back() == '\n' || pixel.back() == ' ')) pixel.pop_back();
  return pixel;
}

// The web views of the process's top-level windows.
std::vector<WebKitWebView *> web_views() {
  std::vector<WebKitWebView *> views;
  GList *windows = gtk_window_list_toplevels();
  for (GList *w = windows; w; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(windows);
  return views;
}

class PageDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = page.open()) GTEST_SKIP() << *why;
  }
  PageRig page;
};

// Both windows' views, the see-through widget's too, never use the accelerated
// compositor, whatever the environment asks for.
TEST_F(PageDrawing, EveryViewDrawsWithoutTheAcceleratedCompositor) {
  std::string why;
  ASSERT_TRUE(page.host->create_window(widget_window_spec(), &why)) << why;
  std::vector<WebKitWebView *> views = web_views();
  ASSERT_EQ(views.size(), 2u);
  for (WebKitWebView *view : views)
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// While busy the talk button's dot pulses every 0.6 s: two screenshots 0.3 s apart show
// its middle pixel in two colours. Half a period apart the pulse has the same opacity
// only at the one moment it passes its midpoint going each way, so a third shot 0.1 s
// later settles that case.
TEST_F(PageDrawing, TheBusyDotPulsesInTheWindow) {
  page.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerdown', { button: 0 }))");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Release to translate'"));
  page.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerup', { button: 0 }))");
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Working…' && "
                           "document.getElementById('talk').classList.contains('busy')"));
  json dot = page.js(
      "(() => { const b = document.querySelector('#talk .talk-dot').getBoundingClientRect(); "
      "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()");
  ASSERT_TRUE(dot.is_array());
  const int x = dot[0].get<int>(), y = dot[1].get<int>();
  page.settle();  // the window shows the busy look

  std::vector<std::string> pixels;
  const auto start = std::chrono::steady_clock::now();
  for (auto at : {std::chrono::milliseconds(0), std::chrono::milliseconds(300), std::chrono::milliseconds(400)}) {
    page.settle(std::chrono::duration_cast<std::chrono::milliseconds>(start + at - std::chrono::steady_clock::now()));
    pixels.push_back(shot_pixel(page.host->x11_window("main"),
                                artefact("main-busy-dot-" + std::to_string(at.count()) + "ms"), x, y));
  }
  for (const auto &p : pixels) EXPECT_NE(p.find('('), std::string::npos) << p;  // a colour, not an error
  EXPECT_TRUE(pixels[0] != pixels[1] || pixels[1] != pixels[2])
      << pixels[0] << " " << pixels[1] << " " << pixels[2];
  page.emit("session-ended", nullptr);
  ASSERT_TRUE(page.wait_js(text_of("talk-label") + " === 'Hold to talk'"));
}

// A level fills each window's meter from its start edge: 0.0625 fills 55 % of the bar, so
// at 45 % of its width the screen shows the fill's colour and at 65 % the track's.
TEST_F(PageDrawing, ALevelFillsEachMeterFromItsStartEdge) {
  std::string why;
  ASSERT_TRUE(page.host->create_window(widget_window_spec(), &why)) << why;
  page.host->show("widget");
  const auto js_in = [&](const std::string &label, const std::string &script) {
    std::optional<json> answer;
    page.host->evaluate(label, script, [&](bool ok, std::string text) {
      answer = ok ? json::parse(text, nullptr, false) : json(nullptr);
    });
    while (!answer) page.settle(std::chrono::milliseconds(10));
    return *answer;
  };
  // The widget's page listens a little after it loads: the level goes again until both fills show.
  const std::string shown = "document.getElementById('meter-fill')?.getBoundingClientRect().width > 0";
  ASSERT_TRUE(page.wait_until([&] {
    page.emit("level", 0.0625);
    page.settle(std::chrono::milliseconds(100));
    return js_in("main", shown) == true && js_in("widget", shown) == true;
  }));
  for (const std::string label : {"main", "widget"}) {
    SCOPED_TRACE(label);
    json meter = js_in(label,
                       "(() => { const b = document.querySelector('.meter').getBoundingClientRect(); "
                       "const c = getComputedStyle(document.getElementById('meter-fill')).backgroundColor; "
                       "return [b.left, b.width, Math.floor(b.top + b.height / 2), "
                       "'s' + c.replaceAll(' ', '')]; })()");
    ASSERT_TRUE(meter.is_array()) << meter.dump();
    const double left = meter[0].get<double>(), width = meter[1].get<double>();
    const int y = meter[2].get<int>();
    const std::string fill = meter[3].get<std::string>();
    const unsigned long window = page.host->x11_window(label);
    const auto at = [&](double share) {
      return shot_pixel(window, artefact(label + "-meter-55"), static_cast<int>(left + share * width), y);
    };
    // The fill reaches its width within a few frames, and the screen shows it once painted.
    EXPECT_TRUE(page.wait_until([&] { return at(0.05) == fill && at(0.45) == fill; }))
        << at(0.05) << " " << at(0.45) << " " << fill;
    EXPECT_NE(at(0.65), fill);
    EXPECT_EQ(at(0.65), at(0.95));
  }
}

// Nothing composites the rig's desktop: the widget is its own pill, square, with the
// pill's colour in its very corner (not the black of a see-through corner).
TEST_F(PageDrawing, TheWidgetWithoutACompositorIsTheOpaquePill) {
  std::string why;
  ASSERT_TRUE(page.host->create_window(widget_window_spec(), &why)) << why;
  page.host->show("widget");
  bool opaque = false;
  ASSERT_TRUE(page.wait_until([&] {
    bool done = false;
    page.host->evaluate("widget",
                        "document.readyState === 'complete' && document.documentElement.classList.contains('opaque') "
                        "&& getComputedStyle(document.getElementById('pill')).borderTopLeftRadius === '0px'",
                        [&](bool ok, std::string text) {
                          done = true;
                          opaque = ok && text == "true";
                        });
    while (!done) page.settle(std::chrono::milliseconds(10));
    return opaque;
  }));
  page.settle(std::chrono::milliseconds(500));  // painted
  const unsigned long widget = page.host->x11_window("widget");
  EXPECT_EQ(shot_pixel(widget, artefact("widget-opaque"), 0, 0), "srgb(28,28,30)");
}

}  // namespace
}  // namespace brenvik::testing
