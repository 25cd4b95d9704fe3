// reveal_file: shows a file in the desktop's file manager, never opens the file itself
// (opening a .desktop file or a script would run it).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/write_signals.h"
#include "shell/commands.h"
#include "shell/os_error.h"

extern char **environ;

namespace brenvik::commands {

namespace {

namespace fs = std::filesystem;

// A file URI with every byte outside the unreserved set and "/" percent-encoded; commas
// too, since the D-Bus tool reads them as list separators.
std::string file_uri(const fs::path &absolute) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Starts a child with inherited standard streams; its pid, or the error number. The file
// manager it may start lives on after us: it gets the signal actions it would have had
// from a shell, not the ones this program ignores.
std::expected<pid_t, int> spawn(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const ChildSignalDefaults signals;
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, args[0], nullptr, signals.get(), args.data(), environ);
  if (err != 0) return std::unexpected(err);
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file manager's own "show this item", when one is on the session bus.
std::vector<std::string> show_items_call(const fs::path &file) {
  return {"dbus-send",
          "--session",
          "--print-reply=literal",
          "--reply-timeout=5000",
          "--dest=org.freedesktop.FileManager1",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + file_uri(file),
          "string:"};
}

std::vector<std::string> open_folder_call(const fs::path &file) {
  return {"xdg-open", file_uri(file.parent_path())};
}

}  // namespace

Result<void> reveal_file(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path + " no longer exists");
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(os_error_text(ec.value()));

  auto asked = spawn(show_items_call(absolute));
  if (!asked) {
    auto opened = spawn(open_folder_call(absolute));
    if (!opened) return fail(os_error_text(opened.error()));
    std::thread([pid = *opened] { exited_cleanly(pid); }).detach();
    return {};
  }
  // The command does not wait: the answer of the file manager, and the fallback to
  // opening the folder when there is none, happen on a thread of their own.
  std::thread([pid = *asked, absolute] {
    if (exited_cleanly(pid)) return;
    if (auto opened = spawn(open_folder_call(absolute))) exited_cleanly(*opened);
  }).detach();
  return {};
}

}  // namespace brenvik::commands
