#include "pipeline/models/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/json_text.h"
#include "core/languages.h"
#include "core/regular_file.h"
#include "pipeline/models/catalogue.h"
#include "pipeline/models/download.h"
#include "pipeline/models/models_folder.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNPACK_PREFIX = ".unpack-";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

Result<void> create_folders(const fs::path &folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> rename_into_place(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  // Make the new name survive a power cut; the content was synchronised before.
  (void)sync_folder(to.parent_path());
  return {};
}

std::string arrow_name(const Pack &pack) { return pack.from + "\u2192" + pack.to; }

bool downloadable(const Asset &asset) { return !asset.sha256.empty() && !asset.url.empty(); }

// ---- ZIP extraction ----

// The ZIP reader converts entry times with mktime, which rewrites the process's time-zone
// state. The C library guards that with a lock of its own that the thread sanitizer
// can't see; reading entry heads one thread at a time keeps two unpacks from looking
// like a race. Heads are short: the entries' data is read without the lock.
std::mutex entry_head_mutex;

struct ReadDeleter {
  void operator()(struct archive *a) const { archive_read_free(a); }
};

std::string reader_message(struct archive *a, const char *fallback) {
  const char *text = archive_error_string(a);
  return to_valid_utf8(text && *text ? text : fallback);
}

// The components of an entry name inside the target folder, or nothing for a name that
// would leave it.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Creates each missing folder of `parts` below `root`; an existing entry must be a real
// folder (nothing in `root` is ever a link, as links are refused).
Result<void> make_folders(const fs::path &root, const std::vector<std::string> &parts,
                          size_t count, mode_t mode) {
  fs::path path = root;
  for (size_t i = 0; i < count; ++i) {
    path /= parts[i];
    if (::mkdir(path.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(system_message(err));
  }
  return {};
}

// The ZIP reader turns each entry name from UTF-8 into the character set of the calling
// thread's locale, and under LANG=C that fails for every name that is not ASCII (its
// "hdrcharset" option and its wide-name calls change nothing there: both still pass
// through the locale). Packs name their files in UTF-8 and the files keep those bytes, so
// the thread reads the archive in a UTF-8 character set; the rest of its locale stays.
class Utf8EntryNames {
 public:
  Utf8EntryNames() {
    locale_t base = ::duplocale(::uselocale(static_cast<locale_t>(0)));
    if (!base) return;
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (!utf8_) {
      ::freelocale(base);
      return;
    }
    previous_ = ::uselocale(utf8_);
  }
  ~Utf8EntryNames() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8EntryNames(const Utf8EntryNames &) = delete;
  Utf8EntryNames &operator=(const Utf8EntryNames &) = delete;

 private:
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;
};

// A ZIP with no entries is nothing but its end record (and that record's comment). The
// reader finds no archive in it, yet it is complete: its layout is what is wrong.
bool is_empty_zip(const fs::path &path) {
  constexpr size_t END_RECORD = 22;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= END_RECORD + 0xFFFF) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (bytes.size() < END_RECORD || bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
  // Disk numbers, both entry counts, the directory's size and offset: all zero.
  for (size_t i = 4; i < 20; ++i)
    if (bytes[i] != 0) return false;
  const size_t comment = static_cast<unsigned char>(bytes[20]) |
                         (static_cast<size_t>(static_cast<unsigned char>(bytes[21])) << 8);
  return bytes.size() == END_RECORD + comment;
}

// Names the compression methods that the ZIP reader of this system can't unpack.
std::string read_failure(struct archive *a, const std::string &name) {
  std::string text = reader_message(a, "read error");
  static constexpr std::string_view MARK = "compression method (";
  if (auto at = text.find(MARK); at != std::string::npos) {
    int method = std::atoi(text.c_str() + at + MARK.size());
    const char *known = method == 9    ? "Deflate64"
                        : method == 14 ? "LZMA"
                        : method == 98 ? "PPMd"
                        : method == 99 ? "AES encryption"
                                       : nullptr;
    std::string what = known ? std::string(known) + " (method " + std::to_string(method) + ")"
                             : "method " + std::to_string(method);
    return name + " is compressed with " + what + ", which this system can't unpack";
  }
  return "could not read " + name + ": " + text;
}

Result<void> write_entry_data(struct archive *a, const fs::path &path, mode_t mode,
                              const std::string &name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fail("the archive holds " + name + " twice");
    return fail(system_message(errno));
  }
  Result<void> result;
  std::vector<char> buffer(65536);
  while (result) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      result = fail(read_failure(a, name));
      break;
    }
    if (n == 0) break;
    const char *data = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, data, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(system_message(errno));
        break;
      }
      data += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (result) result = sync_fd(fd);
  if (::close(fd) != 0 && result) result = fail(system_message(errno));
  return result;
}

// ---- unpack folder names ----

Result<fs::path> make_unpack_folder(const fs::path &parent) {
  if (auto made = create_folders(parent); !made) return fail(made.error());
  for (int attempt = 0;; ++attempt) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return fail("the system clock is set before 1970");
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    fs::path folder = parent / (std::string(UNPACK_PREFIX) + std::to_string(::getpid()) + "-" +
                                std::to_string(nanos));
    // A fresh name each time: two requests unpacking at once never share a folder.
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST || attempt >= 1000) return fail(system_message(errno));
  }
}

std::optional<pid_t> unpack_folder_pid(std::string_view name) {
  if (!name.starts_with(UNPACK_PREFIX)) return std::nullopt;
  name.remove_prefix(UNPACK_PREFIX.size());
  long long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// ---- the request ----

void finish_request(const DownloadRequest &request, const InstallTargets &targets,
                    const Result<void> &outcome) {
  if (targets.downloads) targets.downloads->remove(request.id, request.cancel);
  std::optional<std::string> error;
  if (!outcome) error = outcome.error().chain();
  emit_download(request.app, DownloadEvent{request.id, 0, 0, true, std::move(error)});
}

Result<void> install_brenvik(const DownloadRequest &request, const InstallTargets &targets) {
  const Asset &asset = catalogue().brenvik;
  ProgressState progress(request.app, request.id, asset.size);
  if (!downloadable(asset))
    return fail(
        "the Brenvik speech model can't be downloaded: this build names no verified copy of "
        "it; place brenvik.qelt by hand in the models folder " +
        targets.models_dir.string());
  const fs::path &models = targets.models_dir;
  if (auto made = create_folders(models); !made) return made;
  if (auto room = check_free_space(models, asset.size); !room) return room;
  fs::path partial = brenvik_partial_path(models);
  auto fetched = download_file(
      asset, partial, [&](uint64_t bytes) { report_brenvik_progress(progress, bytes); },
      request.cancel);
  if (!fetched) return fetched;
  fs::path model = brenvik_model_path(models);
  if (auto moved = rename_into_place(partial, model); !moved) return moved;
  // A status request may have queued this very copy since the rename.
  targets.model_loads->queue_if_new(request.app, targets.speech_jobs, model);
  return {};
}

Result<void> install_language(const DownloadRequest &request, const InstallTargets &targets) {
  // Progress spacing counts from the start of the request.
  ProgressState progress(request.app, request.id);
  auto code = check_language_code(request.id);
  if (!code) return fail(code.error());
  const fs::path &models = targets.models_dir;

  std::vector<const Pack *> packs;
  for (const Pack *pack : packs_for_language(*code))
    if (!is_pack_installed(models, pack->from, pack->to)) packs.push_back(pack);
  const SpeechModel *whisper = speech_model_for(*code);
  if (whisper && entry_exists(speech_model_path(models, *code))) whisper = nullptr;

  // A file that can't be verified is never fetched, so say so before anything starts.
  if (whisper && !downloadable(whisper->asset))
    return fail("the " + language_name(*code) +
                " speech model can't be downloaded: no verified copy of it is known");
  for (const Pack *pack : packs)
    if (!downloadable(pack->asset))
      return fail("the " + arrow_name(*pack) +
                  " pack can't be downloaded: no verified copy of it is known");

  uint64_t whisper_size = whisper ? whisper->asset.size : 0;
  uint64_t pack_sizes = 0;
  for (const Pack *pack : packs) pack_sizes = saturating_add(pack_sizes, pack->asset.size);
  progress.total = saturating_add(whisper_size, pack_sizes);

  fs::path packs_folder = packs_dir(models);
  if (auto made = create_folders(packs_folder); !made) return made;
  remove_stale_unpack_folders(packs_folder);
  // Each archive and its unpacked copy are on disk at the same time.
  if (auto room = check_free_space(models, saturating_add(whisper_size, saturating_add(pack_sizes, pack_sizes)));
      !room)
    return room;

  if (whisper) {
    if (auto made = create_folders(speech_dir(models)); !made) return made;
    fs::path partial = speech_partial_path(models, *code);
    auto fetched = download_file(
        whisper->asset, partial, [&](uint64_t bytes) { report_whisper_progress(progress, bytes); },
        request.cancel);
    if (!fetched) return fetched;
    if (auto moved = rename_into_place(partial, speech_model_path(models, *code)); !moved)
      return moved;
    progress.finished = saturating_add(progress.finished, whisper_size);
  }
  for (const Pack *pack : packs) {
    fs::path archive = pack_partial_path(models, pack->from, pack->to);
    auto fetched = download_file(
        pack->asset, archive, [&](uint64_t bytes) { report_pack_progress(progress, bytes); },
        request.cancel);
    if (!fetched) return fetched;
    if (auto unpacked = unpack_pack(archive, pack_dir(models, pack->from, pack->to)); !unpacked)
      return fail(unpacked.error().context("could not unpack the " + arrow_name(*pack) + " pack"));
    progress.finished = saturating_add(progress.finished, pack->asset.size);
  }
  if (targets.reset_pack_cache) targets.reset_pack_cache();
  return {};
}

}  // namespace

Result<void> extract_zip(const fs::path &archive_path, const fs::path &into) {
  const Utf8EntryNames utf8_names;  // outlives the reader
  std::unique_ptr<struct archive, ReadDeleter> reader(archive_read_new());
  struct archive *a = reader.get();
  if (!a) return fail("could not start the ZIP reader");
  // Only ZIP, and only read through its central directory: whatever else the reader could
  // detect is not a pack, and an archive cut short anywhere is refused.
  archive_read_support_format_zip_seekable(a);
  int opened;
  {
    std::lock_guard lock(entry_head_mutex);
    opened = archive_read_open_filename(a, archive_path.c_str(), 65536);
  }
  if (opened != ARCHIVE_OK) {
    if (is_empty_zip(archive_path)) return {};
    return fail(Error("not a complete ZIP archive", {reader_message(a, "could not open it")}));
  }
  for (bool first = true;; first = false) {
    struct archive_entry *entry = nullptr;
    int r;
    {
      std::lock_guard lock(entry_head_mutex);
      r = archive_read_next_header(a, &entry);
    }
    if (r == ARCHIVE_EOF) break;
    // A warning means the reader let something questionable through; it is a failure.
    if (r != ARCHIVE_OK) {
      if (first) return fail(Error("not a complete ZIP archive", {reader_message(a, "unreadable")}));
      return fail(reader_message(a, "unreadable archive"));
    }
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)
      return fail("not a ZIP archive");
    const char *raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) return fail("the archive holds an entry whose name can't be read");
    std::string name = to_valid_utf8(raw);
    if (archive_entry_is_encrypted(entry)) return fail("the archive holds an encrypted entry: " + name);
    if (archive_entry_hardlink(entry)) return fail("the archive holds a hard link: " + name);
    auto parts = safe_components(raw);
    if (!parts) return fail("the archive holds an entry outside its folder: " + name);
    mode_t type = archive_entry_filetype(entry);
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (type == AE_IFLNK) return fail("the archive holds a symbolic link: " + name);
    if (type == AE_IFDIR) {
      if (auto made = make_folders(into, *parts, parts->size(), perm | 0700); !made) return made;
      continue;
    }
    if (type != AE_IFREG)
      return fail("the archive holds an entry that is neither a file nor a folder: " + name);
    if (parts->empty()) return fail("the archive holds a file without a name");
    if (auto made = make_folders(into, *parts, parts->size() - 1, 0777); !made) return made;
    fs::path target = into;
    for (const auto &part : *parts) target /= part;
    if (auto written = write_entry_data(a, target, perm | 0600, name); !written) return written;
  }
  if (archive_read_close(a) != ARCHIVE_OK) return fail(reader_message(a, "unreadable archive"));
  return {};
}

void remove_stale_unpack_folders(const fs::path &packs) {
  std::error_code ec;
  fs::directory_iterator it(packs, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (const auto &entry : it) {
    auto pid = unpack_folder_pid(entry.path().filename().native());
    if (!pid) continue;
    // Folders of this process belong to requests still running; so do those of another
    // live process.
    if (*pid == ::getpid()) continue;
    if (*pid > 0 && (::kill(*pid, 0) == 0 || errno != ESRCH)) continue;
    stale.push_back(entry.path());
  }
  for (const auto &path : stale) fs::remove_all(path, ec);
}

Result<void> unpack_pack(const fs::path &archive, const fs::path &pack_folder) {
  struct RemoveArchive {
    const fs::path &path;
    ~RemoveArchive() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_archive{archive};

  fs::path parent = pack_folder.parent_path();
  if (parent.empty()) return fail("pack folder has no parent");
  auto made = make_unpack_folder(parent);
  if (!made) return fail(made.error());
  const fs::path temporary = *made;
  struct RemoveTemporary {
    const fs::path &path;
    ~RemoveTemporary() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_temporary{temporary};

  if (auto extracted = extract_zip(archive, temporary); !extracted) return extracted;

  std::error_code ec;
  std::vector<fs::directory_entry> top;
  for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec))
    top.push_back(*it);
  if (ec) return fail(ec.message());
  // Nothing in the folder is a link (links are refused), so the plain status is the
  // entry's own.
  if (top.size() != 1 || !top.front().is_directory(ec) || top.front().is_symlink(ec))
    return fail("unexpected archive layout");
  const fs::path single = top.front().path();
  auto model_status = fs::symlink_status(single / "model", ec);
  if (ec || !fs::is_directory(model_status)) return fail("archive has no model folder");

  if (fs::exists(fs::symlink_status(pack_folder, ec))) {
    fs::remove_all(pack_folder, ec);
    if (ec) return fail(ec.message());
  }
  fs::rename(single, pack_folder, ec);
  if (ec) return fail(ec.message());
  (void)sync_folder(parent);
  return {};
}

void install_download(DownloadRequest request, const InstallTargets &targets) {
  Result<void> outcome =
      request.id == "brenvik" ? install_brenvik(request, targets) : install_language(request, targets);
  finish_request(request, targets, outcome);
}

void start_download_thread(DownloadRequest request, InstallTargets targets) {
  auto shared = std::make_shared<std::pair<DownloadRequest, InstallTargets>>(std::move(request),
                                                                             std::move(targets));
  if (!spawn_named_thread("download", [shared]() {
        install_download(shared->first, shared->second);
      }))
    finish_request(shared->first, shared->second, fail("could not start the download"));
}

}  // namespace brenvik
