// A copy is "meeting-XXXXXX.audio" in the meeting-audio folder: our header, then the
// samples as 16-bit little-endian PCM up to the end of the file (its size is the count,
// so an append needs no second write). The header is
//
//   0  "BRVKMAUD"   8  version (u32)   12  rate (u32)   16  header size (u32)
//   20  CRC-32 of the header with this field zeroed (u32)
//   24  spoken code length (u16)   26  meeting file path length (u16)
//   28  the code, the path, one zero byte when needed to make the size even
//
// all little-endian. A copy is made as "….new", locked, given its header and only then
// renamed to "….audio", so the start-up never sees one whose writer has not locked it
// yet.
#include "pipeline/session/meeting_audio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/languages.h"
#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char MAGIC[8] = {'B', 'R', 'V', 'K', 'M', 'A', 'U', 'D'};
constexpr uint32_t VERSION = 1;
constexpr size_t FIXED_SIZE = 28;
constexpr uint32_t MAX_RATE = 768'000;  // as the WAV reader allows
constexpr size_t MAX_SPOKEN = 16;
constexpr size_t MAX_PATH_BYTES = 4096;
static_assert(FIXED_SIZE + MAX_SPOKEN + MAX_PATH_BYTES + 1 <= MEETING_AUDIO_HEADER_MAX);
constexpr std::string_view COPY_SUFFIX = ".audio";
constexpr std::string_view NEW_SUFFIX = ".new";
constexpr uint64_t WAV_HEADER_SIZE = 44;
// A RIFF size is 32 bits and counts 36 bytes of header beside the data.
constexpr uint64_t WAV_MAX_DATA = (0xFFFF'FFFFull - 36) & ~uint64_t{1};
constexpr int MAX_NAME_TRIES = 10'000;
// The closing entry's first words, for each reason it gives.
constexpr std::string_view CLOSING_PROGRAM_ENDED = "(Not transcribed: the program ended first.";
constexpr std::string_view CLOSING_STOPPED =
    "(Not transcribed: the recording stopped with an error.";

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t crc32(std::span<const unsigned char> bytes) {
  uint32_t crc = 0xFFFF'FFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string system_reason(int error) { return std::strerror(error); }

// Every byte at `offset`, interrupted and short writes retried; 0 or the errno.
int write_all_at(int fd, const unsigned char *bytes, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t put = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

// Exactly `size` bytes at `offset`: 0, the errno, or -1 for a file that ends first.
int read_all_at(int fd, unsigned char *out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return -1;
    done += static_cast<size_t>(got);
  }
  return 0;
}

int fsync_folder(const fs::path &folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Puts `from` at `to` unless something is there already (EEXIST then); 0 or the errno.
// A file system without the no-replace rename still refuses to link over a file.
int rename_noreplace(const fs::path &from, const fs::path &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

std::string random_tag() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only the names' uniqueness rests on this, and O_EXCL checks that anyway.
    const auto t = static_cast<uint64_t>(::getpid()) * 0x9E37'79B9'7F4A'7C15ull ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
    std::memcpy(bytes, &t, sizeof bytes);
  }
  std::string tag;
  for (unsigned char b : bytes) tag += letters[b % (sizeof letters - 1)];
  return tag;
}

// A new file named `prefix` + a random tag + `suffix` in `folder`; the descriptor or the
// errno.
std::expected<std::pair<UniqueFd, fs::path>, int> create_unique(const fs::path &folder,
                                                                const std::string &prefix,
                                                                std::string_view suffix,
                                                                mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = folder / (prefix + random_tag() + std::string(suffix));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() >= 0) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The meeting-audio folder, made 0700 with its parents; 0 or the errno.
int make_private_folder(const fs::path &folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

std::vector<unsigned char> encode_header(uint32_t rate, const std::optional<std::string> &spoken,
                                         const fs::path &meeting_file) {
  const std::string code = spoken.value_or("");
  const std::string &path = meeting_file.native();
  size_t size = FIXED_SIZE + code.size() + path.size();
  size += size & 1u;
  std::vector<unsigned char> bytes(size, 0);
  std::memcpy(bytes.data(), MAGIC, sizeof MAGIC);
  put32(&bytes[8], VERSION);
  put32(&bytes[12], rate);
  put32(&bytes[16], static_cast<uint32_t>(size));
  put16(&bytes[24], static_cast<uint16_t>(std::min<size_t>(code.size(), 0xFFFF)));
  put16(&bytes[26], static_cast<uint16_t>(std::min<size_t>(path.size(), 0xFFFF)));
  std::memcpy(&bytes[FIXED_SIZE], code.data(), code.size());
  std::memcpy(&bytes[FIXED_SIZE + code.size()], path.data(), path.size());
  put32(&bytes[20], crc32(bytes));
  return bytes;
}

void put_wav_header(unsigned char *h, uint32_t rate, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 1);  // mono
  put32(h + 24, rate);
  put32(h + 28, rate * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

// `bytes` bytes of `in` from `in_offset` to the end of `out`: in the kernel where it can,
// through a buffer where the file systems cannot. 0 or the errno.
int copy_bytes(int in, uint64_t in_offset, int out, uint64_t out_offset, uint64_t bytes) {
  auto off_in = static_cast<loff_t>(in_offset);
  auto off_out = static_cast<loff_t>(out_offset);
  uint64_t left = bytes;
  while (left > 0) {
    const ssize_t moved = ::copy_file_range(
        in, &off_in, out, &off_out, static_cast<size_t>(std::min<uint64_t>(left, 1ull << 30)), 0);
    if (moved > 0) {
      left -= static_cast<uint64_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM)
      return errno;
    break;  // not supported here, or the source ended early: the buffer says which
  }
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(left, 1u << 20)));
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (const int err = read_all_at(in, buffer.data(), n, static_cast<uint64_t>(off_in)); err != 0)
      return err < 0 ? EIO : err;
    if (const int err = write_all_at(out, buffer.data(), n, static_cast<uint64_t>(off_out));
        err != 0)
      return err;
    off_in += static_cast<loff_t>(n);
    off_out += static_cast<loff_t>(n);
    left -= n;
  }
  return 0;
}

// What the tail of a copy needs to become a WAV and an entry.
struct Tail {
  int fd = -1;
  uint64_t data_offset = 0;
  uint64_t from = 0;  // samples
  uint64_t end = 0;
  uint32_t rate = 0;
  fs::path meeting_file;
  std::optional<std::string> spoken;
  float from_seconds = 0;
  MeetingAudioEnd why = MeetingAudioEnd::program_ended;
};

std::string wav_name(const std::string &stem, int number) {
  if (number == 1) return stem + ".wav";
  return stem + " (" + std::to_string(number) + ").wav";
}

// Writes the WAV beside the meeting file and, when the meeting file is still there, its
// closing entry; on a failure nothing of it stays behind.
Result<fs::path> write_tail_files(const Tail &tail) {
  const fs::path folder = tail.meeting_file.parent_path();
  const auto failed = [&](int err) {
    return fail(Error("couldn't write the rest of the meeting beside " + tail.meeting_file.string(),
                      {system_reason(err)}));
  };
  const uint64_t data_bytes = (tail.end - tail.from) * 2;
  if (data_bytes > WAV_MAX_DATA)
    return fail(Error("couldn't write the rest of the meeting beside " + tail.meeting_file.string(),
                      {"it is too long for one WAV file"}));
  const std::string stem = tail.meeting_file.stem().string();

  // The user's own file: the mode a new file gets from the umask, as the meeting file did.
  auto temp = create_unique(folder, "." + stem + ".wav-", "", 0666);
  if (!temp) return failed(temp.error());
  auto &[wav_fd, temp_path] = *temp;
  const auto give_up = [&](int err) {
    (void)::unlink(temp_path.c_str());
    return failed(err);
  };
  unsigned char header[WAV_HEADER_SIZE];
  put_wav_header(header, tail.rate, static_cast<uint32_t>(data_bytes));
  if (const int err = write_all_at(wav_fd.get(), header, sizeof header, 0); err != 0)
    return give_up(err);
  if (const int err = copy_bytes(tail.fd, tail.data_offset + tail.from * 2, wav_fd.get(),
                                 WAV_HEADER_SIZE, data_bytes);
      err != 0)
    return give_up(err);
  if (::fsync(wav_fd.get()) != 0) return give_up(errno);
  wav_fd = UniqueFd(-1);

  fs::path wav;
  for (int number = 1;; ++number) {
    if (number > MAX_NAME_TRIES) return give_up(EEXIST);
    fs::path candidate = folder / wav_name(stem, number);
    const int err = rename_noreplace(temp_path, candidate);
    if (err == 0) {
      wav = std::move(candidate);
      break;
    }
    if (err != EEXIST) return give_up(err);
  }
  (void)fsync_folder(folder);

  const auto take_back = [&](int err) {
    (void)::unlink(wav.c_str());
    (void)fsync_folder(folder);
    return failed(err);
  };
  UniqueFd meeting(::open(tail.meeting_file.c_str(),
                          O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // A meeting file the user removed gets no entry; the WAV stays where it was.
  if (meeting.get() < 0 && errno == ENOENT) return wav;
  if (meeting.get() < 0) return take_back(errno);
  struct stat st;
  if (::fstat(meeting.get(), &st) != 0) return take_back(errno);
  if (!S_ISREG(st.st_mode)) return take_back(EINVAL);
  const std::string entry =
      meeting_entry(tail.from_seconds,
                    meeting_audio_entry_text(wav.filename().string(), tail.spoken, tail.why),
                    std::nullopt);
  if (const int err = write_all(meeting.get(), entry); err != 0) {
    // Half an entry would be worse than none.
    (void)::ftruncate(meeting.get(), st.st_size);
    return take_back(err);
  }
  if (::fsync(meeting.get()) != 0) return take_back(errno);
  return wav;
}

void report(const std::string &line) {
  std::fprintf(stderr, "start-up: %s\n", line.c_str());
  std::fflush(stderr);
}

struct LastEntry {
  float start = 0;
  std::string text;  // its first line, cut at 1 kB
};

// "**[HH:MM:SS]** text" (hours of any length) at the start of `line`.
std::optional<LastEntry> parse_entry_line(std::string_view line) {
  if (!line.starts_with("**[")) return std::nullopt;
  size_t at = 3;
  uint64_t hours = 0;
  size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    if (hours < 1'000'000'000'000ull) hours = hours * 10 + static_cast<uint64_t>(line[at] - '0');
    ++at;
    ++digits;
  }
  if (digits < 2) return std::nullopt;
  const auto two = [&](size_t i) -> int {
    if (i + 1 >= line.size() || line[i] < '0' || line[i] > '5' || line[i + 1] < '0' ||
        line[i + 1] > '9')
      return -1;
    return (line[i] - '0') * 10 + (line[i + 1] - '0');
  };
  if (at >= line.size() || line[at] != ':') return std::nullopt;
  const int minutes = two(at + 1);
  if (minutes < 0 || at + 3 >= line.size() || line[at + 3] != ':') return std::nullopt;
  const int seconds = two(at + 4);
  if (seconds < 0 || line.substr(at + 6, 3) != "]**") return std::nullopt;
  std::string_view text = line.substr(at + 9);
  if (text.starts_with(' ')) text.remove_prefix(1);
  LastEntry entry;
  entry.start = static_cast<float>(static_cast<double>(hours) * 3600.0 + minutes * 60 + seconds);
  entry.text = std::string(text);
  return entry;
}

// The last entry of the meeting file open at `fd`, read through once in blocks.
Result<std::optional<LastEntry>> last_entry(int fd) {
  constexpr size_t KEPT = 1024;
  std::optional<LastEntry> last;
  std::string line;
  bool overlong = false;
  std::vector<char> block(64 * 1024);
  const auto finish_line = [&] {
    if (auto entry = parse_entry_line(line)) last = std::move(entry);
    line.clear();
    overlong = false;
  };
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_reason(errno));
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = block[static_cast<size_t>(i)];
      if (c == '\n') {
        finish_line();
      } else if (!overlong) {
        line += c;
        overlong = line.size() >= KEPT;
      }
    }
  }
  finish_line();
  return last;
}

// The WAV named by a closing entry, when that entry is there and so is the file: the
// tail was written out, and only the copy's removal was cut short.
bool tail_already_written(const LastEntry &entry, const fs::path &folder) {
  const std::string_view text = entry.text;
  if (!text.starts_with(CLOSING_PROGRAM_ENDED) && !text.starts_with(CLOSING_STOPPED)) return false;
  const auto open = entry.text.find("\u201C");
  const auto close = entry.text.find("\u201D", open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return false;
  const auto name_at = open + std::string_view("\u201C").size();
  const std::string name = entry.text.substr(name_at, close - name_at);
  if (name.empty() || name.find('/') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

// A copy is ours to write out once no running program holds its lock, and only while it
// still has its name: a start that took it over after another had removed it would
// write it twice.
bool lock_left_behind(int fd, const fs::path &path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void recover_copy(const fs::path &path, MeetingAudioRecovery &outcome) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    report("couldn't open the meeting audio " + path.string() + ": " + system_reason(errno));
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!lock_left_behind(fd.get(), path)) return;

  const auto size = static_cast<uint64_t>(st.st_size);
  std::vector<unsigned char> head(
      static_cast<size_t>(std::min<uint64_t>(size, MEETING_AUDIO_HEADER_MAX)));
  if (const int err = read_all_at(fd.get(), head.data(), head.size(), 0); err != 0) {
    report("couldn't read the meeting audio " + path.string() + ": " +
           (err < 0 ? std::string("it ended early") : system_reason(err)));
    return;
  }
  auto header = parse_meeting_audio_header(head);
  if (!header) {
    report("the meeting audio " + path.string() + " is damaged (" + header.error().chain() +
           "); it is left as it is");
    return;
  }
  const uint64_t samples = (size - header->data_offset) / 2;
  const fs::path &meeting_file = header->meeting_file;
  const fs::path folder = meeting_file.parent_path();
  const auto keep = [&](const std::string &why) {
    report("couldn't write the meeting audio " + path.string() + " beside " +
           meeting_file.string() + ": " + why + "; it is kept for the next start");
    outcome.kept.push_back({meeting_file, why});
  };

  float from_seconds = 0;
  auto meeting = open_regular_file(meeting_file);
  if (meeting) {
    auto last = last_entry(meeting->fd.get());
    if (!last) return keep(last.error().chain());
    if (*last && tail_already_written(**last, folder)) {
      (void)::unlink(path.c_str());
      return;
    }
    if (*last) from_seconds = std::max(0.0f, (*last)->start - MEETING_AUDIO_MARGIN_SECONDS);
  } else if (meeting.error().fault != FileFault::system || meeting.error().error_number != ENOENT) {
    return keep(meeting.error().text());
  } else {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return keep("the meeting file and its folder are gone");
  }
  if (meeting) meeting->fd = UniqueFd(-1);

  const uint64_t from = std::min(meeting_audio_sample_at(from_seconds, header->rate), samples);
  if (from < samples) {
    auto wav = write_tail_files(Tail{.fd = fd.get(),
                                     .data_offset = header->data_offset,
                                     .from = from,
                                     .end = samples,
                                     .rate = header->rate,
                                     .meeting_file = meeting_file,
                                     .spoken = header->spoken,
                                     .from_seconds = from_seconds});
    if (!wav)
      return keep(wav.error().causes.empty() ? wav.error().message : wav.error().causes.back());
    outcome.written.push_back(std::move(*wav));
  }
  (void)::unlink(path.c_str());
  (void)fsync_folder(path.parent_path());
}

// A copy cut off between being made and being named: it holds no audio yet. One that is
// still empty may be its writer's, not locked yet, and stays.
void drop_unnamed(const fs::path &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return;
  if (lock_left_behind(fd.get(), path)) (void)::unlink(path.c_str());
}

}  // namespace

uint64_t meeting_audio_sample_at(float seconds, uint32_t rate) {
  if (!(seconds > 0)) return 0;  // NaN too
  const double at = std::floor(static_cast<double>(seconds) * rate);
  if (at >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(at);
}

int16_t meeting_audio_pcm16(float sample) {
  if (!(sample == sample)) return 0;
  const float scaled = std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32768.0f);
  return static_cast<int16_t>(std::min(scaled, 32767.0f));
}

std::string meeting_audio_entry_text(const std::string &wav_name,
                                     const std::optional<std::string> &spoken,
                                     MeetingAudioEnd why) {
  std::string text =
      std::string(why == MeetingAudioEnd::program_ended ? CLOSING_PROGRAM_ENDED : CLOSING_STOPPED) +
      " The rest of this meeting is in \u201C" + wav_name + "\u201D; open it with Open WAV\u2026";
  if (spoken && !spoken->empty()) text += " and choose " + language_name(*spoken);
  return text + ".)";
}

Result<MeetingAudioHeader> parse_meeting_audio_header(std::span<const unsigned char> bytes) {
  if (bytes.size() > MEETING_AUDIO_HEADER_MAX) bytes = bytes.first(MEETING_AUDIO_HEADER_MAX);
  if (bytes.size() < sizeof MAGIC || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
    return fail("not a meeting audio copy");
  if (bytes.size() < FIXED_SIZE) return fail("the header is cut short");
  const uint32_t version = le32(&bytes[8]);
  if (version != VERSION) return fail("unknown version " + std::to_string(version));
  MeetingAudioHeader header;
  header.rate = le32(&bytes[12]);
  const uint32_t size = le32(&bytes[16]);
  const size_t spoken_size = le16(&bytes[24]);
  const size_t path_size = le16(&bytes[26]);
  if (header.rate == 0 || header.rate > MAX_RATE)
    return fail("sample rate of " + std::to_string(header.rate) + " Hz");
  if (spoken_size > MAX_SPOKEN) return fail("the language code is too long");
  if (path_size == 0 || path_size > MAX_PATH_BYTES)
    return fail("the meeting file's name is too long or empty");
  const size_t expected = FIXED_SIZE + spoken_size + path_size + ((spoken_size + path_size) & 1u);
  if (size != expected) return fail("the header's size does not match its contents");
  if (bytes.size() < size) return fail("the header is cut short");
  std::vector<unsigned char> check(bytes.begin(), bytes.begin() + size);
  const uint32_t stored = le32(&check[20]);
  put32(&check[20], 0);
  if (crc32(check) != stored) return fail("the header's checksum does not match");

  const std::string code(reinterpret_cast<const char *>(&bytes[FIXED_SIZE]), spoken_size);
  if (!code.empty()) {
    const auto known = known_language(code);
    if (!known) return fail("unknown spoken language");
    header.spoken = std::string(*known);
  }
  const std::string path(reinterpret_cast<const char *>(&bytes[FIXED_SIZE + spoken_size]),
                         path_size);
  header.meeting_file = path;
  if (path.find('\0') != std::string::npos || !header.meeting_file.is_absolute() ||
      header.meeting_file.extension() != ".md" || header.meeting_file.stem().empty())
    return fail("the meeting file's name is not one of a meeting file");
  header.data_offset = size;
  return header;
}

MeetingAudio::MeetingAudio(int fd, fs::path path, fs::path meeting_file, uint32_t rate,
                           std::optional<std::string> spoken, uint64_t data_offset)
    : fd_(fd),
      path_(std::move(path)),
      meeting_file_(std::move(meeting_file)),
      rate_(rate),
      spoken_(std::move(spoken)),
      data_offset_(data_offset) {}

MeetingAudio::~MeetingAudio() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<MeetingAudio>> MeetingAudio::create(
    const fs::path &folder, const fs::path &meeting_file, uint32_t rate,
    const std::optional<std::string> &spoken) {
  const auto failed = [](std::string why) {
    return fail(Error("couldn't save the meeting audio", {std::move(why)}));
  };
  std::error_code ec;
  const fs::path absolute =
      meeting_file.is_absolute() ? meeting_file : fs::absolute(meeting_file, ec);
  std::optional<std::string> code;
  if (spoken && !spoken->empty()) code = spoken;
  const auto header = encode_header(rate, code, absolute);
  // The start-up must be able to read what is written here.
  if (auto readable = parse_meeting_audio_header(header); !readable)
    return failed(readable.error().chain());

  if (const int err = make_private_folder(folder); err != 0) return failed(system_reason(err));
  auto made = create_unique(folder, "meeting-", NEW_SUFFIX, 0600);
  if (!made) return failed(system_reason(made.error()));
  auto &[fd, new_path] = *made;
  const auto give_up = [&](int err) {
    (void)::unlink(new_path.c_str());
    return failed(system_reason(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return give_up(errno);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return give_up(errno);
  if (const int err = write_all_at(fd.get(), header.data(), header.size(), 0); err != 0)
    return give_up(err);
  if (::fsync(fd.get()) != 0) return give_up(errno);
  std::string name = new_path.filename().string();
  name.resize(name.size() - NEW_SUFFIX.size());
  fs::path path = folder / (name + std::string(COPY_SUFFIX));
  if (const int err = rename_noreplace(new_path, path); err != 0) return give_up(err);
  (void)fsync_folder(folder);
  return std::shared_ptr<MeetingAudio>(new MeetingAudio(fd.release(), std::move(path), absolute,
                                                        rate, std::move(code), header.size()));
}

Result<void> MeetingAudio::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (removed_ || fd_ < 0 || samples.empty()) return {};
  std::vector<unsigned char> pcm(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    put16(&pcm[2 * i], static_cast<uint16_t>(meeting_audio_pcm16(samples[i])));
  const uint64_t at = data_offset_ + samples_ * 2;
  if (const int err = write_all_at(fd_, pcm.data(), pcm.size(), at); err != 0) {
    // Part of the samples may be on disk: the copy goes back to its last whole append.
    (void)::ftruncate(fd_, static_cast<off_t>(at));
    return fail(system_reason(err));
  }
  samples_ += samples.size();
  return {};
}

Result<std::optional<fs::path>> MeetingAudio::write_tail(float from_seconds, MeetingAudioEnd why) {
  std::lock_guard lock(mutex_);
  if (removed_) return std::nullopt;
  const uint64_t from = std::min(meeting_audio_sample_at(from_seconds, rate_), samples_);
  std::optional<fs::path> wav;
  if (from < samples_) {
    auto written = write_tail_files(Tail{.fd = fd_,
                                         .data_offset = data_offset_,
                                         .from = from,
                                         .end = samples_,
                                         .rate = rate_,
                                         .meeting_file = meeting_file_,
                                         .spoken = spoken_,
                                         .from_seconds = std::max(0.0f, from_seconds),
                                         .why = why});
    if (!written) return std::unexpected(std::move(written.error()));
    wav = std::move(*written);
  }
  (void)::unlink(path_.c_str());
  (void)fsync_folder(path_.parent_path());
  ::close(std::exchange(fd_, -1));
  removed_ = true;
  return wav;
}

void MeetingAudio::remove() {
  std::lock_guard lock(mutex_);
  if (removed_) return;
  (void)::unlink(path_.c_str());
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  removed_ = true;
}

bool MeetingAudio::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

uint64_t MeetingAudio::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

MeetingAudioRecovery recover_meeting_audio(const fs::path &folder) {
  MeetingAudioRecovery outcome;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      report("couldn't look for meeting audio in " + folder.string() + ": " + ec.message());
    return outcome;
  }
  std::vector<fs::path> copies;
  std::vector<fs::path> unnamed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("meeting-")) continue;
    if (name.ends_with(COPY_SUFFIX)) copies.push_back(it->path());
    if (name.ends_with(NEW_SUFFIX)) unnamed.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (const auto &path : copies) recover_copy(path, outcome);
  for (const auto &path : unnamed) drop_unnamed(path);
  return outcome;
}

}  // namespace brenvik
