/*
 * Pins down the application's fixed identity, its two window specs, the pages and assets built
 * into the program, and the folder for its data. Embedded files are compared byte for byte with
 * the ones under BRENVIK_FRONTEND_SOURCE_DIR, read while the test runs, so that folder must be
 * present then. The data folder test changes the process environment in nested scopes and ends by
 * checking that HOME is back.
 */
#include "shell/app/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "shell/app/embedded_files.h"
#include "shell/app/setup.h"
#include "tests/support/scoped_env.h"

namespace brenvik {
namespace {

// The folder and path are joined without a separator, so the path must begin with a slash, as the
// embedded keys do. A file that cannot be opened gives an empty string, which shows up as a
// mismatch against embedded content.
std::string source_file(const std::string &path) {
  std::ifstream in(std::string(BRENVIK_FRONTEND_SOURCE_DIR) + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(AppContext, HoldsTheIdentityMainWindowPolicyAndGrants) {
  AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Brenvik Translator");
  EXPECT_EQ(c.version.text(), "0.5.1");
  EXPECT_EQ(c.identifier, "com.qartex.brenviktranslator");
  EXPECT_EQ(c.package_name, "brenvik-translator");
  EXPECT_EQ(c.description, "Offline speech-to-text and translation for Linux");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "Brenvik Translator");
  EXPECT_EQ(c.main_window.path, "/index.html");
  EXPECT_EQ(std::make_pair(c.main_window.width, c.main_window.height), std::make_pair(620, 680));
  EXPECT_EQ(std::make_pair(c.main_window.min_width, c.main_window.min_height), std::make_pair(480, 560));
  EXPECT_TRUE(c.main_window.resizable && c.main_window.visible && c.main_window.decorated && c.main_window.focusable);
  EXPECT_EQ(c.content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // Order counts in this comparison. The outer parentheses keep the macro from splitting its
  // arguments at the comma inside the braces.
  EXPECT_EQ(c.window_permissions, (std::vector<std::string>{"plugin:dialog|open", "plugin:clipboard-manager|write_text"}));
  EXPECT_EQ(c.icon.width, 32u);
  EXPECT_EQ(c.icon.height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(c.icon.rgba.size(), 4096u);
  // Only the level, whose last payload stands for the ones before it, waits for a hidden
  // window; without it every level of a recording wakes the hidden widget's page.
  EXPECT_EQ(c.latest_state_events, std::vector<std::string>{"level"});
}

TEST(AppContext, WidgetWindowAndItsPlaceOnTheMonitor) {
  auto w = widget_window_spec();
  EXPECT_EQ(w.label, "widget");
  EXPECT_EQ(w.title, "Dictation");
  EXPECT_EQ(w.path, "/widget.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(440, 84));
  // Passes only if all four flags are false.
  EXPECT_FALSE(w.resizable || w.visible || w.decorated || w.focusable);
  EXPECT_TRUE(w.transparent && w.keep_above && w.all_workspaces);
}

TEST(EmbeddedFiles, EveryPageReferenceResolvesAndBytesMatchTheSources) {
  std::set<std::string> keys;
  for (const auto &f : embedded_files()) keys.insert(std::string(f.path));
  // Fatal on purpose: the page loop further down dereferences both lookups without a check.
  ASSERT_TRUE(keys.count("/index.html"));
  ASSERT_TRUE(keys.count("/widget.html"));
  for (const auto &key : keys) {
    auto bytes = embedded_file(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, source_file(key)) << key;
    if (!key.ends_with(".html")) continue;
    // Every absolute reference of a page (src= and href=) is a key of the map.
    static const std::regex ref(R"re((?:src|href)="(/[^"?#]*))re");
    // The capture stops at a query or fragment, so "/a.js?v=1" would be looked up as "/a.js".
    for (std::sregex_iterator it(bytes->begin(), bytes->end(), ref), end; it != end; ++it)
      EXPECT_TRUE(keys.count((*it)[1].str())) << key << " refers to " << (*it)[1].str();
  }
  // The two pages and six assets under their content-hashed names, which the pages'
  // own (relative) references name.
  EXPECT_EQ(keys.size(), 8u);
  static const std::regex hashed(R"(/assets/(main|widget|event|motion)-[0-9a-f]{10}\.(js|css))");
  for (const auto &key : keys) {
    if (!key.ends_with(".html")) {
      EXPECT_TRUE(std::regex_match(key, hashed)) << key;
    }
  }
  for (const char *page : {"/index.html", "/widget.html"}) {
    // A named copy, since the regex iterator and its matches point into the string and would
    // dangle on a temporary.
    std::string html = *embedded_file(page);
    // The dot stays outside the capture: "./assets/x.js" yields "/assets/x.js", the form of the
    // keys.
    static const std::regex relative(R"re((?:src|href)="\.(/assets/[^"]+)")re");
    int found = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), relative), end; it != end; ++it, ++found)
      EXPECT_TRUE(keys.count((*it)[1].str())) << page << " refers to " << (*it)[1].str();
    // Without this count, a page whose references the pattern missed would pass unchecked.
    EXPECT_EQ(found, 2) << page;
  }
  // Lookup is exact: the leading slash, the case and the absence of a trailing slash all matter.
  EXPECT_FALSE(embedded_file("/missing.html"));
  EXPECT_FALSE(embedded_file("index.html"));
  EXPECT_FALSE(embedded_file("/INDEX.HTML"));
  EXPECT_FALSE(embedded_file("/index.html/"));
}

using brenvik::testing::ScopedEnv;

TEST(AppDataDir, FollowsXdgDataHomeElseTheHomeFolder) {
  const char *home_before = std::getenv("HOME");
  // Copied as text because a later change to the environment may invalidate the pointer from
  // getenv; nullopt keeps an unset HOME distinct from an empty one.
  const std::optional<std::string> home_text =
      home_before ? std::optional<std::string>(home_before) : std::nullopt;
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(*app_data_dir(), "/data/xdg/com.qartex.brenviktranslator");
  }
  {
    // A relative XDG_DATA_HOME does not count, so the result falls back to .local/share under
    // HOME, which is set here to make the expected path independent of the machine.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*app_data_dir(), "/home/someone/.local/share/com.qartex.brenviktranslator");
  }
  const char *home_after = std::getenv("HOME");
  EXPECT_EQ(home_after ? std::optional<std::string>(home_after) : std::nullopt, home_text);
}

}  // namespace
}  // namespace brenvik
