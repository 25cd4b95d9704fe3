/*
 * Checks where documents_dir looks for the documents folder and how format_start_error words a
 * failure. The folder tests steer the function through HOME, XDG_CONFIG_HOME and a user-dirs.dirs
 * file, which all belong to the whole process. Each test therefore copies the old values first and
 * puts them back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pipeline/session/recording.h"

namespace brenvik {
namespace {

// HOME wins when set; without it the password database's home is used.
TEST(DocumentsDir, FromHomeElseThePasswordDatabase) {
  const char *saved = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer hold once setenv or
  // unsetenv changes the variable.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/tmp/brenvik home", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(documents_dir().value(), std::filesystem::path("/tmp/brenvik home/Documents"));
  ::unsetenv("HOME");
  auto fallback = documents_dir();
  // HOME goes back before the assertion, since a failing ASSERT_TRUE returns from the test at
  // once.
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(fallback) << fallback.error().chain();
  EXPECT_TRUE(fallback->is_absolute());
}

// The desktop's own documents folder wins where user-dirs.dirs names one.
TEST(DocumentsDir, TheDesktopsDocumentsFolderFromUserDirs) {
  const char *saved_home = std::getenv("HOME");
  const char *saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  const std::optional<std::string> config =
      saved_config ? std::optional<std::string>(saved_config) : std::nullopt;
  // mkdtemp overwrites the six X's in place, so this must be a writable array and not a literal.
  char pattern[] = "/tmp/brenvik-docs-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  ::setenv("HOME", pattern, 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(dir / ".config");
  struct Case {
    const char *line;
    std::filesystem::path expected;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", dir / "Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/papers\"", "/srv/papers"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", dir / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative\"", dir / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/broken", dir / "Documents"},
      {"# nothing", dir / "Documents"},
  };
  for (const auto &c : cases) {
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // documents_dir reads it.
    std::ofstream(dir / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << c.line << "\n";
    EXPECT_EQ(documents_dir().value(), c.expected) << c.line;
  }
  std::filesystem::remove_all(dir);
  if (home) ::setenv("HOME", home->c_str(), 1); else ::unsetenv("HOME");
  if (config) ::setenv("XDG_CONFIG_HOME", config->c_str(), 1);
}

TEST(FormatStartError, MessageThenEachCause) {
  EXPECT_EQ(format_start_error(Error("couldn't create /d/Meeting.md", {"Permission denied"})),
            "couldn't create /d/Meeting.md: Permission denied");
  EXPECT_EQ(format_start_error(Error("the recorder thread stopped")), "the recorder thread stopped");
}

}  // namespace
}  // namespace brenvik
