#include "shell/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string_view>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const Settings kDefaults{true, DictationMode::spoken};
const Settings kOff{false, DictationMode::spoken};
const Settings kTranslated{true, DictationMode::translated};
const Settings kOffTranslated{false, DictationMode::translated};

TEST(SettingsFile, WritesExactlyFourLinesWithoutAFinalLineBreak) {
  EXPECT_EQ(settings_text(kDefaults), "{\n  \"enabled\": true,\n  \"default_mode\": \"spoken\"\n}");
  EXPECT_EQ(settings_text(kOffTranslated), "{\n  \"enabled\": false,\n  \"default_mode\": \"translated\"\n}");
}

struct Shape {
  const char *text;
  Settings expected;
};

class SettingsShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(SettingsShapes, ReadLeniently) { EXPECT_EQ(parse_settings_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Reader, SettingsShapes,
    ::testing::Values(
        Shape{"{\n  \"enabled\": false,\n  \"default_mode\": \"translated\"\n}", kOffTranslated},
        Shape{"{\"enabled\": false}", kOff}, Shape{"{\"default_mode\": \"translated\"}", kTranslated},
        Shape{"{}", kDefaults}, Shape{"[]", kDefaults}, Shape{"[false]", kOff},
        Shape{"[false, \"translated\"]", kOffTranslated}, Shape{" \t\r\n{\"enabled\":false} \n\r\t", kOff},
        Shape{"{\"default_mode\": {\"translated\": null}}", kTranslated},
        Shape{"{\"extra\": {\"enabled\": 1, \"enabled\": 2}, \"enabled\": false}", kOff},
        Shape{"{\"theme\": [1, {\"a\": null}], \"enabled\": false}", kOff},
        // Invalid files give the defaults for both settings, even one read before the fault.
        Shape{"{\"enabled\": false, \"default_mode\": \"loud\"}", kDefaults},
        Shape{"{\"enabled\": \"false\"}", kDefaults}, Shape{"{\"enabled\": 0}", kDefaults},
        Shape{"{\"enabled\": false, \"enabled\": false}", kDefaults},
        Shape{"{\"default_mode\": {\"translated\": null, \"translated\": null}}", kDefaults},
        Shape{"{\"default_mode\": {\"translated\": 1}}", kDefaults},
        Shape{"{\"default_mode\": {\"translated\": null, \"spoken\": null}}", kDefaults},
        Shape{"{\"default_mode\": {}}", kDefaults}, Shape{"{\"default_mode\": \"Spoken\"}", kDefaults},
        Shape{"[false, \"translated\", 3]", kDefaults}, Shape{"", kDefaults}, Shape{"\"spoken\"", kDefaults},
        Shape{"null", kDefaults}, Shape{"1", kDefaults}, Shape{"{\"enabled\": false} x", kDefaults},
        Shape{"{\"enabled\": false}{}", kDefaults}, Shape{"\xEF\xBB\xBF{\"enabled\": false}", kDefaults},
        Shape{"{\"enabled\": false, /* c */ }", kDefaults}, Shape{"{\"enabled\": false,}", kDefaults},
        Shape{"{\"x\": \"\xFF\", \"enabled\": false}", kDefaults}));

TEST(SettingsFile, MissingOrUnreadableFilesGiveTheDefaults) {
  TempDir dir;
  EXPECT_EQ(read_settings(dir / "settings.json"), kDefaults);
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_EQ(read_settings(dir / "folder.json"), kDefaults);
  write_file(dir / "settings.json", "{\"enabled\": false}");
  EXPECT_EQ(read_settings(dir / "settings.json"), kOff);
}

// The JSON reader takes a zero byte for the end of the text: what follows it, and the
// byte itself, must still make the file invalid.
TEST(SettingsFile, AZeroByteAnywhereMakesTheFileInvalid) {
  using namespace std::string_view_literals;
  for (std::string_view text : {"{\"enabled\": false}\0"sv, "{\"enabled\": false}\0 {}"sv,
                                "{\"enabled\": false\0}"sv, "\0{\"enabled\": false}"sv}) {
    EXPECT_EQ(parse_settings_text(text), kDefaults) << text.size();
    TempDir dir;
    write_file(dir / "settings.json", std::string(text));
    EXPECT_EQ(read_settings(dir / "settings.json"), kDefaults) << text.size();
  }
}

// Start-up reads the file on the window's thread: whatever stands there, the reader
// answers at once with the defaults. A FIFO would hold it in open for good, a link to
// /dev/zero would be read until memory runs out.
TEST(SettingsFile, FilesOfEveryKindAnswerAtOnceWithTheDefaults) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // The unreadable file holds valid settings that are not the defaults; root would read
  // it all the same, so the reader runs without that right.
  ASSERT_TRUE(testing::run_without_read_override([&] {
    for (testing::FileKind kind : testing::ALL_FILE_KINDS) {
      SCOPED_TRACE(testing::file_kind_name(kind));
      ASSERT_NO_THROW(testing::make_file_kind(path, kind));
      const auto read = testing::answer_in_time(path, [&] { return read_settings(path); });
      ASSERT_TRUE(read) << "the reader never answered";
      EXPECT_EQ(*read, kDefaults);
    }
  }));
  // The read is bounded for a regular file too: valid settings padded past the limit
  // are not read at all, at the limit they are.
  std::filesystem::remove_all(path);
  std::string text = "{\"enabled\": false}";
  text.resize(SETTINGS_MAX_BYTES, ' ');
  write_file(path, text);
  EXPECT_EQ(read_settings(path), kOff);
  write_file(path, text + " ");
  EXPECT_EQ(read_settings(path), kDefaults);
}

TEST(SettingsFile, WritingCreatesTheFoldersAndReplacesTheFile) {
  TempDir dir;
  auto path = dir / "fresh" / "com.qartex.brenviktranslator" / "settings.json";
  ASSERT_TRUE(write_settings(path, kOffTranslated));
  EXPECT_EQ(read_file(path), settings_text(kOffTranslated));
  ASSERT_TRUE(write_settings(path, kDefaults));
  EXPECT_EQ(read_file(path), settings_text(kDefaults));
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(SettingsFile, AFailedWriteLeavesTheOldFileIntact) {
  TempDir dir;
  auto path = dir / "settings.json";
  const std::string old = settings_text(kOffTranslated);
  write_file(path, old);

  // A full disk: the file-size limit makes every write beyond it fail.
  {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto written = write_settings(path, kDefaults);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(path), old);

  // A folder nobody may write (root may write anywhere, but not under /proc).
  auto in_proc = write_settings("/proc/brenvik/settings.json", kDefaults);
  ASSERT_FALSE(in_proc);
  EXPECT_NE(in_proc.error().message.find("(os error "), std::string::npos) << in_proc.error().message;
  // A new file in a folder this process may not write (root may, so the write runs
  // without that right).
  std::filesystem::create_directory(dir / "fixed");
  ::chmod((dir / "fixed").c_str(), 0555);
  ASSERT_TRUE(testing::run_without_read_override([&] {
    auto denied = write_settings(dir / "fixed" / "settings.json", kDefaults);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
  }));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "fixed"));
  EXPECT_EQ(read_file(path), old);
  size_t entries = 0;
  for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A file the user made read-only is never replaced, whoever may write its folder; any
// other file keeps its permissions through a save, and one that may be written in a
// folder that refuses new names is written in place. The saves run without the right to
// write past a file's mode, which root has.
TEST(SettingsFile, TheFilesPermissionsDecideAndStay) {
  struct Case {
    const char *name;
    mode_t file;
    mode_t folder;
    const char *error;  // null: saved
  };
  const Case cases[] = {
      {"read-only file", 0444, 0755, "Permission denied (os error 13)"},
      {"read-only file in a read-only folder", 0444, 0555, "Permission denied (os error 13)"},
      {"private file", 0600, 0755, nullptr},
      {"file open to the group", 0664, 0755, nullptr},
      {"writable file in a read-only folder", 0600, 0555, nullptr},
  };
  const std::string old = settings_text(kOffTranslated);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir / "settings";
    const auto path = folder / "settings.json";
    write_file(path, old);
    ::chmod(path.c_str(), c.file);
    ::chmod(folder.c_str(), c.folder);
    ASSERT_TRUE(testing::run_without_read_override([&] {
      auto written = write_settings(path, kDefaults);
      if (c.error) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, c.error);
      } else {
        EXPECT_TRUE(written) << written.error().message;
      }
    }));
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(read_file(path), c.error ? old : settings_text(kDefaults));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file);
    size_t entries = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left
  }
}

// A reader's lease on the file (a file server that shares the folder holds one) makes an
// open for writing wait or, without blocking, fail; the rename does not wait for it. The
// check that the file may be written must not take that for a refusal.
TEST(SettingsFile, AFileUnderAReadersLeaseIsSaved) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_file(path, settings_text(kOffTranslated));
  ::chmod(path.c_str(), 0600);
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  const ReadLease lease(reader.get());
  if (lease.answer() != LeaseAnswer::granted) GTEST_SKIP() << "no lease on this file system";
  auto written = write_settings(path, kDefaults);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(path), settings_text(kDefaults));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SettingsFile, NeverReplacesSomethingThatIsNotARegularFile) {
  // A FIFO (or a link to one) at the path is never opened, so it cannot hold the
  // window's thread: the write answers at once and leaves it as it was.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link");
  for (const char *name : {"fifo", "link"}) {
    const auto path = dir / name;
    const auto written =
        testing::answer_in_time(path, [&] { return write_settings(path, kDefaults); });
    ASSERT_TRUE(written) << "the write never answered";
    ASSERT_FALSE(*written) << name;
    EXPECT_EQ(written->error().message, path.string() + " is not a regular file");
  }
  EXPECT_EQ(std::filesystem::status(dir / "fifo").type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(std::filesystem::symlink_status(dir / "link").type(),
            std::filesystem::file_type::symlink);

  auto written = write_settings("/dev/full", kDefaults);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "/dev/full is not a regular file");
  struct stat st {};
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Every entry under `root` as its kind and content: links with their target, files with
// their bytes (a FIFO is never opened).
std::map<std::string, std::string> tree_of(const std::filesystem::path &root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      tree[name] = "link to " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status))
      tree[name] = "file " + read_file(it->path());
    else if (fs::is_directory(status))
      tree[name] = "folder";
    else
      tree[name] = "other";
  }
  return tree;
}

// Settings kept with the user's other dotfiles are often a link: a save goes to the
// regular file it leads to, in that file's folder, and the link stays. What is no regular
// file at the end of the links is refused, and nothing is made or changed.
TEST(SettingsFile, ASaveGoesThroughALinkToARegularFile) {
  namespace fs = std::filesystem;
  const std::string old = settings_text(kOffTranslated);
  struct Case {
    std::string name;
    std::function<void(const fs::path &)> make;  // given the folder; settings.json is the link
    std::string target;                          // the file written, under the folder
    std::string error;  // otherwise the error, "{path}" standing for the link's path
  };
  const std::string refused = "{path} is not a regular file";
  const std::vector<Case> cases = {
      {"a relative link",
       [&](const fs::path &d) {
         write_file(d / "dotfiles" / "brenvik.json", old);
         fs::create_symlink("dotfiles/brenvik.json", d / "settings.json");
       },
       "dotfiles/brenvik.json", ""},
      {"an absolute link",
       [&](const fs::path &d) {
         write_file(d / "dotfiles" / "brenvik.json", old);
         fs::create_symlink(d / "dotfiles" / "brenvik.json", d / "settings.json");
       },
       "dotfiles/brenvik.json", ""},
      // Each relative target is read from the folder of its own link.
      {"a chain of links",
       [&](const fs::path &d) {
         write_file(d / "b" / "real.json", old);
         fs::create_directories(d / "a");
         fs::create_symlink("../b/real.json", d / "a" / "hop");
         fs::create_symlink("a/hop", d / "settings.json");
       },
       "b/real.json", ""},
      {"a loop of links",
       [&](const fs::path &d) {
         fs::create_symlink("other.json", d / "settings.json");
         fs::create_symlink("settings.json", d / "other.json");
       },
       "", refused},
      {"a link to a FIFO",
       [&](const fs::path &d) {
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", d / "settings.json");
       },
       "", refused},
      {"a link to a folder",
       [&](const fs::path &d) {
         fs::create_directories(d / "folder");
         fs::create_symlink("folder", d / "settings.json");
       },
       "", refused},
      {"a link to a device",
       [&](const fs::path &d) { fs::create_symlink("/dev/full", d / "settings.json"); }, "",
       refused},
      {"a dangling link",
       [&](const fs::path &d) {
         fs::create_directories(d / "dotfiles");
         fs::create_symlink("dotfiles/brenvik.json", d / "settings.json");
       },
       "", refused},
      {"a dangling link into no folder",
       [&](const fs::path &d) { fs::create_symlink("gone/brenvik.json", d / "settings.json"); }, "",
       refused},
      // No temporary file can be made beside it: the target is written in place.
      {"a target in a folder nobody may write",
       [&](const fs::path &d) {
         write_file(d / "locked" / "brenvik.json", old);
         fs::create_symlink("locked/brenvik.json", d / "settings.json");
         fs::permissions(d / "locked", fs::perms(0555));
       },
       "locked/brenvik.json", ""},
      {"a read-only target",
       [&](const fs::path &d) {
         write_file(d / "dotfiles" / "brenvik.json", old);
         fs::create_symlink("dotfiles/brenvik.json", d / "settings.json");
         fs::permissions(d / "dotfiles" / "brenvik.json", fs::perms(0444));
       },
       "", "Permission denied (os error 13)"},
  };
  // Root writes into a folder of mode 0555 or a file of mode 0444 all the same: the saves
  // run without that right.
  ASSERT_TRUE(testing::run_without_read_override([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      ASSERT_NO_FATAL_FAILURE(c.make(dir.path()));
      const auto path = dir / "settings.json";
      auto expected = tree_of(dir.path());
      if (!c.target.empty()) expected[c.target] = "file " + settings_text(kDefaults);
      const auto written =
          testing::answer_in_time(path, [&] { return write_settings(path, kDefaults); });
      ASSERT_TRUE(written) << "the save never answered";
      if (c.target.empty()) {
        ASSERT_FALSE(*written);
        std::string error = c.error;
        if (auto at = error.find("{path}"); at != std::string::npos)
          error.replace(at, 6, path.string());
        EXPECT_EQ(written->error().message, error);
      } else {
        EXPECT_TRUE(*written) << written->error().message;
        EXPECT_EQ(read_settings(path), kDefaults);
      }
      EXPECT_EQ(tree_of(dir.path()), expected);
    }
  }));
}

}  // namespace
}  // namespace brenvik
