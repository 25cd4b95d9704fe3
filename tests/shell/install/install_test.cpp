// The program as a user installs it: `cmake --install` into a temporary prefix whose
// name holds a space, the installed tree then copied elsewhere and the original removed,
// and the copy run with the checkout, the build and the development environment hidden.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "shell/icon/window_icon.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/child_environment.h"
#include "tests/rig/session_bus.h"
#include "tests/shell/install/run_path.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string ID = "com.qartex.brenviktranslator";

std::string quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

Outcome run(const std::string &command) {
  Outcome o;
  FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  int status = ::pclose(p);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// `command` run with the checkout, the build and the development environment hidden.
std::string without_checkout(const std::string &command) {
  std::string line = quote(WITHOUT_CHECKOUT);
  std::istringstream hidden(HIDDEN_DIRS);
  for (std::string dir; std::getline(hidden, dir);) line += " " + quote(dir);
  return line + " -- " + command;
}

// The tree installed once for every case: `installed` is where it was installed (gone
// after the copy), `tree` the copy the cases run.
struct Installed {
  fs::path root, installed, tree;
  std::string failure;  // why the install failed, or empty
};
Installed *installed = nullptr;

class InstallEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    installed = new Installed;
    char pattern[] = "/tmp/brenvik-install-XXXXXX";
    if (!::mkdtemp(pattern)) {
      installed->failure = "no temporary folder";
      return;
    }
    installed->root = pattern;
    installed->installed = installed->root / "installed tree";
    installed->tree = installed->root / "copy";
    for (const char *component : {"app", "test_tools"}) {
      // Stripped, as scripts/install.sh installs it.
      auto made = run("cmake --install " + quote(BUILD_DIR) + " --prefix " +
                      quote(installed->installed) + " --component " + component + " --strip");
      if (made.status != 0) {
        installed->failure = "cmake --install failed:\n" + made.out;
        return;
      }
    }
    auto copied = run("cp -a " + quote(installed->installed) + " " + quote(installed->tree) + " && rm -rf " +
                      quote(installed->installed));
    if (copied.status != 0) installed->failure = "couldn't copy the installed tree:\n" + copied.out;
  }
  void TearDown() override {
    std::error_code ec;
    if (!installed->root.empty()) fs::remove_all(installed->root, ec);
  }
};

const auto *const install_environment = ::testing::AddGlobalTestEnvironment(new InstallEnvironment);

class Install : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(installed->failure, ""); }
  const fs::path &tree() const { return installed->tree; }
};

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path &file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos && !line.starts_with('#')) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Width and height from a PNG's header chunk.
std::pair<uint32_t, uint32_t> png_size(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char *>(head.data()), head.size());
  if (!in || std::string(reinterpret_cast<char *>(head.data()) + 12, 4) != "IHDR") return {0, 0};
  auto be = [&](int at) {
    return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3];
  };
  return {be(16), be(20)};
}

// A PNG's pixels as 8-bit RGBA, through ImageMagick.
std::string png_rgba(const fs::path &file) {
  return testing::command_output("convert " + quote(file) + " -depth 8 rgba:- 2>/dev/null");
}

TEST_F(Install, TheDesktopEntryIsValidAndEveryIconSizeIsThere) {
  const fs::path entry = tree() / "share/applications" / (ID + ".desktop");
  auto validated = run(quote(DESKTOP_FILE_VALIDATE) + " " + quote(entry));
  EXPECT_EQ(validated.status, 0) << validated.out;
  EXPECT_EQ(validated.out, "");  // not even a hint
  auto keys = desktop_entry(entry);
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Brenvik Translator");
  EXPECT_EQ(keys["Comment"], "Offline speech-to-text and translation for Linux");
  // The prefix it was installed into, quoted for its space.
  EXPECT_EQ(keys["Exec"], "\"" + (installed->installed / "bin/brenvik-translator").string() + "\"");
  EXPECT_EQ(keys["Icon"], ID);
  EXPECT_EQ(keys["Categories"], "Utility;");
  EXPECT_EQ(keys["StartupWMClass"], "brenvik-translator");

  const std::pair<std::string, uint32_t> icons[] = {
      {"32x32", 32}, {"128x128", 128}, {"128x128@2", 256}, {"256x256", 256}};
  for (const auto &[folder, size] : icons) {
    const fs::path png = tree() / "share/icons/hicolor" / folder / "apps" / (ID + ".png");
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
  }
  // The compiled-in window icon is the installed 32 x 32 one.
  const std::string small = png_rgba(tree() / "share/icons/hicolor/32x32/apps" / (ID + ".png"));
  EXPECT_TRUE(small == std::string(WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end()));

  // Nothing of the build tree came along: no link to the development environment.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree() / "bin/brenvik-python")));
  EXPECT_TRUE(fs::exists(tree() / "lib/brenvik-translator/python/pyvenv.cfg"));
}

// The program carries whisper.cpp and ggml and is built with the headers of nlohmann-json
// and pybind11: their licences come with it, and nothing else is in their folder.
TEST_F(Install, TheLicencesOfTheCodeItCarriesComeWithIt) {
  const fs::path doc = tree() / "share/doc/brenvik-translator";
  const std::map<std::string, std::vector<std::string>> licences = {
      {"whisper.cpp-LICENSE", {"MIT License", "The ggml authors"}},
      {"ggml-LICENSE", {"MIT License", "The ggml authors"}},
      {"nlohmann-json-copyright",
       {"Niels Lohmann", "License: Expat", "Permission is hereby granted"}},
      {"pybind11-copyright", {"Wenzel Jakob", "BSD-3-Clause", "Redistribution and use"}},
  };
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(doc)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> wanted;
  for (const auto &[name, words] : licences) wanted.push_back(name);
  EXPECT_EQ(names, wanted);
  for (const auto &[name, words] : licences) {
    const std::string text = testing::read_file(doc / name);
    for (const auto &w : words)
      EXPECT_NE(text.find(w), std::string::npos) << name << " lacks " << w;
  }
}

// Nothing in the installed program names a folder of the machine that built it: not the
// checkout, the build, the development environment, nor the libraries' sources.
TEST_F(Install, TheInstalledProgramNamesNoFolderOfTheBuildMachine) {
  // A sanitizer keeps the name of every source file in the program for its reports, and
  // scripts/install.sh never installs a sanitizer build.
  if (SANITIZED) GTEST_SKIP() << "a sanitizer build names its sources";
  for (const char *program : {"bin/brenvik-translator", "bin/brenvik_command"}) {
    SCOPED_TRACE(program);
    const std::string bytes = testing::read_file(tree() / program);
    ASSERT_FALSE(bytes.empty());
    std::istringstream hidden(HIDDEN_DIRS);
    for (std::string dir; std::getline(hidden, dir);) {
      const auto at = bytes.find(dir);
      EXPECT_EQ(at, std::string::npos)
          << "names " << bytes.substr(at, std::min(bytes.find('\0', at), bytes.size()) - at);
    }
    EXPECT_EQ(bytes.find(".deps/"), std::string::npos);
  }
}

// whisper.cpp's matrix products run on OpenBLAS's OpenMP build, which shares the OpenMP
// threads of ggml; its pthread build has the same name and may be the alternatives
// system's choice, so the installed programs find the OpenMP one by their run path.
TEST_F(Install, TheInstalledProgramsLoadOpenBlasBuiltOnOpenMp) {
  // The program itself as the loader resolves it (nothing of it runs: it would open a
  // window), and the tool started for real, with the loader naming what it initialised.
  struct Case {
    std::string command, pattern;
    int status;
  } cases[] = {
      {"env LD_TRACE_LOADED_OBJECTS=1 " + quote(tree() / "bin/brenvik-translator"),
       R"(=> (\S+/libopenblas\.so\.0) )", 0},
      {"env LD_DEBUG=libs " + quote(tree() / "bin/brenvik_command"),
       R"(calling init: (\S+/libopenblas\.so\.0)\s)", 2},  // its usage
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    const auto out = run(without_checkout(c.command));
    EXPECT_EQ(out.status, c.status) << out.out;
    const std::regex loaded(c.pattern);
    int found = 0;
    for (auto it = std::sregex_iterator(out.out.begin(), out.out.end(), loaded);
         it != std::sregex_iterator(); ++it, ++found)
      EXPECT_EQ(fs::path((*it)[1].str()).parent_path(), fs::path(BRENVIK_OPENBLAS_DIR)) << out.out;
    EXPECT_EQ(found, 1) << out.out;
  }
}

// No installed program searches a folder relative to where it is started (an empty run
// path element, "." or a relative name): each names OpenBLAS's OpenMP folder alone. The
// Python environment's own libraries are not ours and stay out.
TEST_F(Install, TheInstalledProgramsSearchNoFolderRelativeToWhereTheyStart) {
  const fs::path python = tree() / "lib/brenvik-translator/python";
  std::vector<std::string> faults;
  std::map<std::string, std::vector<testing::RunPath>> read;
  for (auto it = fs::recursive_directory_iterator(tree()); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == python) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->symlink_status().type() != fs::file_type::regular) continue;
    const auto found = testing::run_paths(it->path());
    if (!found) continue;
    const std::string name = fs::relative(it->path(), tree()).string();
    for (const auto &entry : *found)
      for (const auto &element : testing::relative_elements(entry.value))
        faults.push_back(name + ": " + entry.tag + " [" + entry.value + "] has " + element);
    read[name] = *found;
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  std::vector<std::string> names;
  for (const auto &[name, entries] : read) names.push_back(name);
  ASSERT_EQ(names, (std::vector<std::string>{"bin/brenvik-translator", "bin/brenvik_command"}));
  for (const auto &[name, entries] : read) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tag, "RUNPATH");
    EXPECT_EQ(entries[0].value, BRENVIK_OPENBLAS_DIR);
  }
}

// The X window id of the top-level window with this title, or "".
std::string window_id(const std::string &title) {
  std::string tree = run("xwininfo -root -tree").out;
  std::smatch m;
  return std::regex_search(tree, m, std::regex("(0x[0-9a-f]+) \"" + title + "\"")) ? m[1].str() : "";
}

TEST_F(Install, TheInstalledProgramStartsWithItsIconAwayFromTheCheckout) {
  if (auto why = testing::use_desktop_rig(testing::Rig::display)) GTEST_SKIP() << *why;
  TempDir home, runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // One copy runs per session bus: this one has its own.
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  const testing::ChildEnvironment env(
      {"HOME=", "XDG_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="},
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string(), bus.variable()});
  std::string command = without_checkout(quote(tree() / "bin/brenvik-translator")) + " >" +
                        quote(home / "output") + " 2>&1";
  std::string shell = "/bin/sh", dash_c = "-c";
  char *argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};
  // A process group of its own: the shell may keep running above the program, and every
  // process of the group has to end before the next test grabs the same shortcuts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, env.envp());
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);

  std::string main_id;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 600 && main_id.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    main_id = window_id("Brenvik Translator");
  }
  std::string wm_class, icon;
  if (!main_id.empty()) {
    // The icon is set before the window maps; ask until both properties are there.
    for (int i = 0; i < 200; ++i) {
      wm_class = run("xprop -id " + main_id + " -notype WM_CLASS").out;
      icon = run("xprop -id " + main_id + " -notype 32c _NET_WM_ICON").out;
      if (icon.find(" = ") != std::string::npos && wm_class.find(" = ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::kill(-pid, SIGTERM);
  if (!ended) ::waitpid(pid, &status, 0);
  for (int i = 0; i < 400 && ::kill(-pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string output = testing::read_file(home / "output");
  ASSERT_FALSE(main_id.empty()) << "the main window did not appear; the program said:\n" << output;
  EXPECT_EQ(wm_class, "WM_CLASS = \"brenvik-translator\", \"brenvik-translator\"\n");

  // _NET_WM_ICON: width, height, then one ARGB value per pixel.
  std::vector<uint32_t> values;
  std::istringstream in(icon.substr(std::min(icon.size(), icon.find(" = ") + 3)));
  for (std::string item; std::getline(in, item, ',');) values.push_back(uint32_t(std::stoul(item)));
  ASSERT_GE(values.size(), 2u) << icon;
  ASSERT_EQ(values[0], 32u);
  ASSERT_EQ(values[1], 32u);
  ASSERT_EQ(values.size(), 2u + 32 * 32);
  const std::string png = png_rgba(tree() / "share/icons/hicolor/32x32/apps" / (ID + ".png"));
  ASSERT_EQ(png.size(), 32u * 32 * 4);
  int differing = 0;
  for (size_t i = 0; i < 32 * 32; ++i) {
    const auto *p = reinterpret_cast<const unsigned char *>(png.data()) + i * 4;
    const uint32_t argb = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    differing += values[2 + i] != argb;
  }
  EXPECT_EQ(differing, 0);
  // Away from the checkout the program needs nothing of it: no complaint on the way.
  EXPECT_EQ(output.find("missing"), std::string::npos) << output;
}

TEST_F(Install, TheInstalledEnvironmentTranslatesAwayFromTheCheckout) {
  TempDir data;
  fs::create_directories(data / "models/packs");
  for (const char *pack : {"de_en", "en_fr"})
    fs::copy(fs::path(TEST_PACKS_DIR) / pack, data / "models/packs" / pack, fs::copy_options::recursive);
  const std::string args = quote(R"({"text":"hallo","from":"de","to":"fr"})");
  auto translated = run(without_checkout(quote(tree() / "bin/brenvik_command") + " --models " +
                                         quote(data / "models") + " translate_text " + args));
  EXPECT_EQ(translated.status, 0) << translated.out;
  EXPECT_NE(translated.out.find(R"({"reply":"bonjour"})"), std::string::npos) << translated.out;

  // The checkout really is out of reach in there (where namespaces are allowed).
  auto looked = run(without_checkout("test -e " + quote(fs::path(SOURCE_DIR) / "CMakeLists.txt")));
  if (looked.out.find("no mount namespace") == std::string::npos) {
    EXPECT_NE(looked.status, 0);
  }

  // A program without its environment beside it names the place it looked.
  fs::create_directories(data / "alone/bin");
  fs::copy_file(tree() / "bin/brenvik_command", data / "alone/bin/brenvik_command");
  auto alone = run(quote(data / "alone/bin/brenvik_command") + " --models " + quote(data / "models") +
                   " translate_text " + args);
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.out.find("translation is not available: the Python environment for translation is "
                           "missing at " +
                           (data / "alone/lib/brenvik-translator/python").string()),
            std::string::npos)
      << alone.out;
}

// The installed tree at `to`, with a stand-in for the Python environment (which is large
// and only removed whole).
void copy_tree(const fs::path &to) {
  fs::create_directories(to / "lib/brenvik-translator/python/bin");
  testing::write_file(to / "lib/brenvik-translator/python/pyvenv.cfg", "home = /usr/bin\n");
  fs::copy(installed->tree / "bin", to / "bin", fs::copy_options::recursive);
  fs::copy(installed->tree / "share", to / "share", fs::copy_options::recursive);
  fs::remove(to / "bin/brenvik_command");  // installed only for these tests
}

// --remove takes what the install put in place and nothing else, and leaves the prefix.
TEST_F(Install, RemovingTakesAwayExactlyWhatWasInstalled) {
  TempDir root;
  const fs::path prefix = root / "prefix";
  copy_tree(prefix);
  testing::write_file(prefix / "bin/other", "x");
  testing::write_file(prefix / "share/applications/other.desktop", "x");
  testing::write_file(prefix / "share/icons/hicolor/32x32/apps/other.png", "x");
  auto removed = run(quote(fs::path(SOURCE_DIR) / "scripts/install.sh") + " --remove --prefix " + quote(prefix));
  ASSERT_EQ(removed.status, 0) << removed.out;
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(prefix))
    left.push_back(fs::relative(e.path(), prefix).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin/other", "share", "share/applications",
                                            "share/applications/other.desktop", "share/icons",
                                            "share/icons/hicolor", "share/icons/hicolor/32x32",
                                            "share/icons/hicolor/32x32/apps",
                                            "share/icons/hicolor/32x32/apps/other.png"}));
  // With nothing else in it, only the prefix itself stays.
  const fs::path only = root / "only";
  copy_tree(only);
  auto again = run(quote(fs::path(SOURCE_DIR) / "scripts/install.sh") + " --remove --prefix " + quote(only));
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(fs::is_directory(only));
  EXPECT_TRUE(fs::is_empty(only));
}

}  // namespace
}  // namespace brenvik
