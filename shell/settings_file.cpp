#include "shell/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "core/regular_file.h"
#include "shell/os_error.h"

namespace brenvik {

namespace {

using json = nlohmann::json;

// The one-member object form of a mode: {"spoken": null}.
std::optional<DictationMode> mode_from_object(const json &value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const std::string &key = value.begin().key();
  const json &member = value.begin().value();
  if (!member.is_null()) return std::nullopt;
  return parse_dictation_mode(key);
}

std::optional<DictationMode> mode_from_value(const json &value) {
  if (value.is_string()) return parse_dictation_mode(value.get_ref<const std::string &>());
  return mode_from_object(value);
}

std::optional<Settings> parse_strict(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file format allows only blanks.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // It would also take a zero byte for the end of the text and ignore what follows. No
  // valid file holds one: inside a string it is a control character, anywhere else it is
  // not JSON.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Repeated keys are refused among the top-level members and inside the mode's own
  // object; the reader itself keeps only the last of them.
  bool repeated = false;
  std::set<std::string> top_keys;
  std::string current_top;
  std::set<std::string> mode_keys;
  auto watch = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::key) {
      const auto &key = parsed.get_ref<const std::string &>();
      if (depth == 1) {
        current_top = key;
        mode_keys.clear();
        if ((key == "enabled" || key == "default_mode") && !top_keys.insert(key).second)
          repeated = true;
      } else if (depth == 2 && current_top == "default_mode") {
        if (!mode_keys.insert(key).second) repeated = true;
      }
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;

  Settings out;
  const json *enabled = nullptr;
  const json *mode = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end()) enabled = &*it;
    if (auto it = value.find("default_mode"); it != value.end()) mode = &*it;
  } else if (value.is_array()) {
    if (value.size() > 2) return std::nullopt;
    if (value.size() > 0) enabled = &value[0];
    if (value.size() > 1) mode = &value[1];
  } else {
    return std::nullopt;
  }
  if (enabled) {
    if (!enabled->is_boolean()) return std::nullopt;
    out.enabled = enabled->get<bool>();
  }
  if (mode) {
    auto m = mode_from_value(*mode);
    if (!m) return std::nullopt;
    out.default_mode = *m;
  }
  return out;
}

std::atomic<unsigned> temp_counter{0};

// Writes all of `text` to `fd`; on a failure `errno` says why.
bool write_text(int fd, std::string_view text) {
  const int err = write_all(fd, text);
  if (err != 0) errno = err;
  return err == 0;
}

bool fsync_retrying(int fd) {
  const int err = sync_file(fd);
  if (err != 0) errno = err;
  return err == 0;
}

// Linux follows no more links than this in one path either.
constexpr int LINK_HOPS_MAX = 40;

// The file a save replaces: the path itself, or the regular file a link there leads to,
// through any chain of links (settings kept with the user's other dotfiles are often
// linked into place); the link stays. Only a regular file, or nothing at the path itself,
// is ever replaced: renaming over a device or a folder (as root, /dev/full) would destroy
// something that is not ours, and a dangling link names no file of ours to create.
Result<std::filesystem::path> save_target(const std::filesystem::path &path) {
  std::filesystem::path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT && hops == 0) return at;
      if (err != ENOENT && err != ENOTDIR) return fail(os_error_text(err));
      break;
    }
    if (S_ISREG(st.st_mode)) return at;
    if (!S_ISLNK(st.st_mode) || hops == LINK_HOPS_MAX) break;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return fail(os_error_text(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(path.string() + " is not a regular file");
}

// Truncates the open file and writes `text` through it.
Result<void> write_in_place(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0 || !write_text(fd, text) || !fsync_retrying(fd))
    return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::string settings_text(const Settings &settings) {
  std::string out = "{\n  \"enabled\": ";
  out += settings.enabled ? "true" : "false";
  out += ",\n  \"default_mode\": \"";
  out += dictation_mode_name(settings.default_mode);
  out += "\"\n}";
  return out;
}

Settings parse_settings_text(std::string_view text) {
  return parse_strict(text).value_or(Settings{});
}

Settings read_settings(const std::filesystem::path &path) {
  // Through the non-blocking reader: a FIFO there would stop start-up in open, and a
  // link to /dev/zero would be read until memory runs out.
  auto bytes = read_whole_file(path, SETTINGS_MAX_BYTES);
  if (!bytes) return Settings{};
  return parse_settings_text(std::string_view(bytes->data(), bytes->size()));
}

Result<void> write_settings(const std::filesystem::path &path, const Settings &settings) {
  namespace fs = std::filesystem;
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  auto target = save_target(path);
  if (!target) return std::unexpected(target.error());
  folder = target->parent_path();

  // The rename would replace a file the user made read-only: what may not be written in
  // place is not replaced either. Opening it for writing, without truncating, asks the
  // kernel exactly what a truncating open would be answered (root passes, a thread
  // without the override right does not), and touches nothing.
  UniqueFd current(::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat current_st{};
  bool replacing = true;
  if (current.get() >= 0) {
    if (::fstat(current.get(), &current_st) != 0) return fail(os_error_text(errno));
  } else if (errno == EWOULDBLOCK) {
    // A reader holds a lease on it (a file server that shares the folder): the open has
    // passed the permission check and would only wait for the lease, which the rename
    // does not.
    if (::stat(target->c_str(), &current_st) != 0) return fail(os_error_text(errno));
  } else if (errno == ENOENT) {
    replacing = false;
  } else {
    return fail(os_error_text(errno));
  }
  if (replacing && !S_ISREG(current_st.st_mode))
    return fail(path.string() + " is not a regular file");
  const std::string text = settings_text(settings);

  std::string name = "." + target->filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(temp_counter.fetch_add(1)) + ".tmp";
  fs::path temp = folder.empty() ? fs::path(name) : folder / name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    // A folder that refuses new names while the file itself may be written: written in
    // place, as a plain save would, at the risk of a cut file should the write fail.
    if ((err == EACCES || err == EPERM) && current.get() >= 0)
      return write_in_place(current.get(), text);
    return fail(os_error_text(err));
  }
  // The new file takes the place of the old one with its permissions: a file kept
  // private stays private.
  bool written = !replacing || ::fchmod(fd, current_st.st_mode & 07777) == 0;
  written = written && write_text(fd, text) && fsync_retrying(fd);
  if (!written) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  // The rename itself lives in the folder: flush it too, so the new name survives a
  // crash. A folder that cannot be opened for this is no failure of the write.
  (void)sync_folder(folder);
  return {};
}

}  // namespace brenvik
