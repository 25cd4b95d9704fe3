#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pipeline/session/recording.h"

namespace brenvik {
namespace {

// HOME wins when set; without it the password database's home is used.
TEST(DocumentsDir, FromHomeElseThePasswordDatabase) {
  const char *saved = std::getenv("HOME");
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/tmp/brenvik home", 1);
  EXPECT_EQ(documents_dir().value(), std::filesystem::path("/tmp/brenvik home/Documents"));
  ::unsetenv("HOME");
  auto fallback = documents_dir();
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(fallback) << fallback.error().chain();
  EXPECT_EQ(fallback->filename(), "Documents");
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(FormatStartError, MessageThenEachCause) {
  EXPECT_EQ(format_start_error(Error("couldn't create /d/Meeting.md", {"Permission denied"})),
            "couldn't create /d/Meeting.md: Permission denied");
  EXPECT_EQ(format_start_error(Error("the recorder thread stopped")), "the recorder thread stopped");
}

}  // namespace
}  // namespace brenvik
