// A copy is "meeting-XXXXXX.audio" in the meeting-audio folder: our header, then the
// samples as 16-bit little-endian PCM up to the end of the file (its size is the count,
// so an append needs no second write). The header is
//
//   0  "BRVKMAUD"   8  version (u32)   12  rate (u32)   16  header size (u32)
//   20  CRC-32 of the header with this field and the records zeroed (u32)
//   24  spoken code length (u16)   26  meeting file path length (u16)
//   28  three records of 24 bytes, reserved when the copy is made and written in place:
//       28 where the words may be missing, 52 the tail's WAV, 76 where the copy ended
//   100 the code, the path, one zero byte when needed to make the size even
//
// all little-endian. A record is a u64 and two u32 values, its kind (u32) and the CRC-32
// of those 20 bytes (u32): all zeros, or a record cut short by a power cut, fails its
// check and reads as none. The first version had no records (the code followed at 28).
// A copy is made as "….new", locked, given its header and only then renamed to
// "….audio", so the start-up never sees one whose writer has not locked it yet.
#include "pipeline/session/meeting_audio.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "core/little_endian.h"
#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/audio/wav_writer.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char MAGIC[8] = {'B', 'R', 'V', 'K', 'M', 'A', 'U', 'D'};
constexpr uint32_t FIRST_VERSION = 1;  // no records
constexpr uint32_t VERSION = 2;
constexpr size_t FIELDS_SIZE = 28;
constexpr size_t RECORD_SIZE = 24;
constexpr size_t WORDS_RECORD_AT = FIELDS_SIZE;
constexpr size_t TAIL_RECORD_AT = WORDS_RECORD_AT + RECORD_SIZE;
constexpr size_t ENDED_RECORD_AT = TAIL_RECORD_AT + RECORD_SIZE;
constexpr size_t FIXED_SIZE = ENDED_RECORD_AT + RECORD_SIZE;
enum RecordKind : uint32_t { WORDS = 1, TAIL = 2, ENDED = 3 };
constexpr uint32_t MAX_RATE = 768'000;  // as the WAV reader allows
constexpr size_t MAX_SPOKEN = 16;
constexpr size_t MAX_PATH_BYTES = 4096;
// The parser looks at no more than MEETING_AUDIO_HEADER_MAX bytes, so the longest header allowed
// must fit in them; the 1 is the byte that makes the size even.
static_assert(FIXED_SIZE + MAX_SPOKEN + MAX_PATH_BYTES + 1 <= MEETING_AUDIO_HEADER_MAX);
// The closing entry's first words, for each reason it gives.
constexpr std::string_view CLOSING_PROGRAM_ENDED = "(Not transcribed: the program ended first.";
// meeting_audio_entry_wav recognises a closing entry by these exact opening words, so changing
// either text makes entries already written in meeting files unrecognisable.
constexpr std::string_view CLOSING_STOPPED =
    "(Not transcribed: the recording stopped with an error.";

// The reflected CRC-32, worked out bit by bit without a table: the mask 0u - (crc & 1u) is all
// ones when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(std::span<const unsigned char> bytes) {
  uint32_t crc = 0xFFFF'FFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The three values mean something different for each kind. WORDS keeps the bits of a time in
// seconds in b; TAIL keeps the first sample in a, the WAV's number in b and 1 in c when the
// recording stopped with an error; ENDED keeps the sample count in a. Values not used are 0.
struct Record {
  uint64_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};

std::array<unsigned char, RECORD_SIZE> encode_record(RecordKind kind, const Record &r) {
  std::array<unsigned char, RECORD_SIZE> bytes{};
  put64(&bytes[0], r.a);
  put32(&bytes[8], r.b);
  put32(&bytes[12], r.c);
  put32(&bytes[16], kind);
  // The checksum comes last because it covers the first 20 bytes, the kind included.
  put32(&bytes[20], crc32(std::span(bytes).first(20)));
  return bytes;
}

// The kind is checked as well as the checksum, so a sound record of one kind is never read as
// another. A zeroed record already fails on its kind, since the kinds start at 1.
std::optional<Record> decode_record(const unsigned char *p, RecordKind kind) {
  if (le32(p + 16) != kind || le32(p + 20) != crc32(std::span(p, 20))) return std::nullopt;
  return Record{le64(p), le32(p + 8), le32(p + 12)};
}

// Puts a record in place in the copy open at `fd` and asks the disk to keep it.
int write_record(int fd, size_t at, RecordKind kind, const Record &r,
                 const MeetingAudioSync &sync) {
  const auto bytes = encode_record(kind, r);
  // Nothing is synced after a failed write; the caller gets the first error number, or 0. A sync
  // function passed in takes the place of sync_data.
  if (const int err = write_all_at(fd, bytes.data(), bytes.size(), at); err != 0) return err;
  return sync ? sync(fd) : sync_data(fd);
}

// A record holds only integers, so a time is stored as its exact bit pattern and read back through
// bits_float without rounding.
uint32_t float_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
float bits_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The folder made 0700, or one already there closed to others' reading, unless it is one
// whose copies the start-up would refuse: the reason then.
std::optional<std::string> make_private_folder(const fs::path &folder) {
  // An error in making the parents is not looked at here, because the mkdir that follows then
  // fails and gives the reason.
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_reason(errno);
  // The check comes before the chmod, so the mode of a link's target or of another user's folder
  // is never changed.
  if (auto fault = meeting_audio_folder_fault(folder)) return fault;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return system_reason(errno);
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return system_reason(errno);
  return std::nullopt;
}

// The checksum is computed while its own field and the three records are still zero, which is the
// state the parser restores before comparing. For a 2-byte code and a 21-byte path the size is 100
// + 2 + 21 = 123, made even as 124, and the samples start there.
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
  // A length too big for 16 bits is stored as 0xFFFF instead of wrapping to a small, believable
  // number; the parser then refuses it as too long.
  put16(&bytes[24], static_cast<uint16_t>(std::min<size_t>(code.size(), 0xFFFF)));
  put16(&bytes[26], static_cast<uint16_t>(std::min<size_t>(path.size(), 0xFFFF)));
  std::memcpy(&bytes[FIXED_SIZE], code.data(), code.size());
  std::memcpy(&bytes[FIXED_SIZE + code.size()], path.data(), path.size());
  put32(&bytes[20], crc32(bytes));
  return bytes;
}

}  // namespace

// Works in an order that can be undone: the note in the copy, the WAV, then the closing entry in
// the meeting file. A failure at a later step takes back the earlier ones, so the caller can keep
// the copy and try again. The copy itself is not removed here; that is left to the caller.
Result<fs::path> write_meeting_tail_files(const MeetingAudioTail &tail) {
  const fs::path folder = tail.meeting_file.parent_path();
  const auto failed = [&](std::string why) {
    return fail(Error("couldn't write the rest of the meeting beside " + tail.meeting_file.string(),
                      {std::move(why)}));
  };
  // Noted before the WAV has its name: a start after a cut-off takes that WAV, and only
  // it, as this tail. A tail that fails takes its note back with it.
  WavNaming naming;
  bool noted = false;
  // Only a copy with reserved records may be noted in: in a first-version copy the code and path
  // start at byte 28, so a record written at 52 could overwrite the path or the samples.
  if (tail.keeps_record)
    naming.before_naming = [&](int number) {
      // Set before the write, so that a record that failed halfway is wiped by forget too.
      noted = true;
      return write_record(tail.fd, TAIL_RECORD_AT, TAIL,
                          Record{tail.from, static_cast<uint32_t>(number),
                                 tail.why == MeetingAudioEnd::stopped_with_error ? 1u : 0u},
                          {});
    };
  const auto forget = [&] {
    if (!noted) return;
    const std::array<unsigned char, RECORD_SIZE> none{};
    if (write_all_at(tail.fd, none.data(), none.size(), TAIL_RECORD_AT) == 0)
      (void)sync_data(tail.fd);
  };
  // Samples are 2 bytes each, so with the data at byte 124 a tail from sample 1000 starts at byte
  // 2124. The end is the caller's count, not the file's size, which keeps out samples of an append
  // still in progress.
  auto written = write_pcm16_wav(Pcm16Run{.fd = tail.fd,
                                          .offset = tail.data_offset + tail.from * 2,
                                          .samples = tail.end - tail.from,
                                          .rate = tail.rate},
                                 folder, tail.meeting_file.stem().string(), naming);
  if (!written) {
    forget();
    return failed(written.error().message);
  }
  const fs::path wav = std::move(*written);

  // The WAV goes before the note is wiped, so a cut-off in between leaves a note without a WAV
  // rather than a WAV that nothing accounts for.
  const auto take_back = [&](int err) {
    (void)::unlink(wav.c_str());
    (void)sync_folder(folder);
    forget();
    return failed(system_reason(err));
  };
  if (const int err = append_meeting_closing_entry(tail.meeting_file, wav.filename().string(),
                                                   tail.spoken, tail.from_seconds, tail.why);
      err != 0)
    return take_back(err);
  return wav;
}

// Returns 0 or an error number. A missing meeting file counts as success, so the caller then keeps
// the WAV without an entry. The file is opened without O_CREAT, so one the user deleted is not
// made again.
int append_meeting_closing_entry(const fs::path &meeting_file, const std::string &wav_name,
                                 const std::optional<std::string> &spoken, float from_seconds,
                                 MeetingAudioEnd why) {
  // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from hanging on a
  // pipe; whatever else opens but is not a regular file is refused below.
  UniqueFd meeting(::open(meeting_file.c_str(),
                          O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // A meeting file the user removed gets no entry; the WAV stays where it was.
  if (meeting.get() < 0 && errno == ENOENT) return 0;
  if (meeting.get() < 0) return errno;
  struct stat st;
  // The size read here, before the entry is added, is also what the file is cut back to when the
  // write fails.
  if (::fstat(meeting.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const std::string entry =
      meeting_entry(from_seconds, meeting_audio_entry_text(wav_name, spoken, why), std::nullopt);
  if (const int err = write_all(meeting.get(), entry); err != 0) {
    // Half an entry would be worse than none.
    (void)::ftruncate(meeting.get(), st.st_size);
    return err;
  }
  return sync_file(meeting.get());
}

// Returns the reason the folder cannot be used, or nothing when it can. lstat looks at the entry
// itself, so a link is reported as a link even when it leads to a proper folder. Others being able
// to read is no fault here; make_private_folder closes that off afterwards.
std::optional<std::string> meeting_audio_folder_fault(const fs::path &folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return system_reason(errno);
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write in " + folder.string();
  return std::nullopt;
}

// Rounds down to the sample at or before the time: 1.5 s at 16000 Hz gives 24000. The result is
// not limited to the length of the copy; write_tail does that.
uint64_t meeting_audio_sample_at(float seconds, uint32_t rate) {
  if (!(seconds > 0)) return 0;  // NaN too
  // Worked out in double, because a float holds whole numbers exactly only up to 2^24, which is
  // under six minutes at 48000 Hz.
  const double at = std::floor(static_cast<double>(seconds) * rate);
  // The constant is 2^64. Converting a double that large to uint64_t is undefined, so it is capped
  // first; infinity ends here as well.
  if (at >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(at);
}

std::string meeting_audio_entry_time_of(uint64_t sample, uint32_t rate) {
  // A rate of 0 gives the time 0 instead of a division by zero.
  return meeting_entry_time(rate == 0 ? 0.0f
                                      : static_cast<float>(static_cast<double>(sample) / rate));
}

// Scales by 32768, so -1.0 becomes -32768 and 0.5 becomes 16384, while 1.0 would give 32768, one
// more than an int16_t holds, and is lowered to 32767. Values outside -1 to 1 are clamped first.
int16_t meeting_audio_pcm16(float sample) {
  // Only NaN differs from itself. It becomes silence, since clamp would let it through and its
  // conversion to an integer is undefined.
  if (!(sample == sample)) return 0;
  const float scaled = std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32768.0f);
  return static_cast<int16_t>(std::min(scaled, 32767.0f));
}

// meeting_audio_entry_wav reads the WAV's name back out of this sentence, so the opening words and
// the curly quotes round the name must stay in step with it.
std::string meeting_audio_entry_text(const std::string &wav_name,
                                     const std::optional<std::string> &spoken,
                                     MeetingAudioEnd why) {
  std::string text =
      std::string(why == MeetingAudioEnd::program_ended ? CLOSING_PROGRAM_ENDED : CLOSING_STOPPED) +
      " The rest of this meeting is in \u201C" + wav_name + "\u201D; open it with Open WAV\u2026";
  if (spoken && !spoken->empty()) text += " and choose " + language_name(*spoken);
  return text + ".)";
}

std::string meeting_audio_cut_text(const fs::path &copy, const fs::path &meeting_file, uint64_t end,
                                   uint32_t rate, MeetingAudioCut why) {
  return "the meeting audio " + copy.string() + " of " + meeting_file.string() + " ends at " +
         meeting_audio_entry_time_of(end, rate) +
         (why == MeetingAudioCut::disk_stopped ? ", where its disk stopped taking it"
                                               : ", before the last entry of its meeting file") +
         ": nothing after that is in its WAV";
}

// The reverse of meeting_audio_entry_text: returns the name between the first pair of curly
// quotes, or nothing when the text does not open with one of the two closing phrases.
std::optional<std::string> meeting_audio_entry_wav(std::string_view text) {
  if (!text.starts_with(CLOSING_PROGRAM_ENDED) && !text.starts_with(CLOSING_STOPPED))
    return std::nullopt;
  const auto open = text.find("\u201C");
  const auto close = text.find("\u201D", open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const auto name_at = open + std::string_view("\u201C").size();
  std::string name(text.substr(name_at, close - name_at));
  // A meeting file can be edited by hand, so a name with a slash is refused: the result is a plain
  // file name and cannot lead into another folder.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

// Reads both header versions from the first bytes of a copy. The checks go from the cheapest to
// the checksum, and each length is limited before it is used as an offset. A fault in the header
// fields fails the whole copy, whereas a bad record is only treated as absent.
Result<MeetingAudioHeader> parse_meeting_audio_header(std::span<const unsigned char> bytes) {
  if (bytes.size() > MEETING_AUDIO_HEADER_MAX) bytes = bytes.first(MEETING_AUDIO_HEADER_MAX);
  if (bytes.size() < sizeof MAGIC || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
    return fail("not a meeting audio copy");
  if (bytes.size() < FIELDS_SIZE) return fail("the header is cut short");
  MeetingAudioHeader header;
  header.version = le32(&bytes[8]);
  if (header.version != VERSION && header.version != FIRST_VERSION)
    return fail("unknown version " + std::to_string(header.version));
  header.keeps_records = header.version >= VERSION;
  // First-version headers have no records, so their code and path start at 28 instead of 100.
  const size_t fixed = header.keeps_records ? FIXED_SIZE : FIELDS_SIZE;
  header.rate = le32(&bytes[12]);
  const uint32_t size = le32(&bytes[16]);
  const size_t spoken_size = le16(&bytes[24]);
  const size_t path_size = le16(&bytes[26]);
  if (header.rate == 0 || header.rate > MAX_RATE)
    return fail("sample rate of " + std::to_string(header.rate) + " Hz");
  if (spoken_size > MAX_SPOKEN) return fail("the language code is too long");
  if (path_size == 0 || path_size > MAX_PATH_BYTES)
    return fail("the meeting file's name is too long or empty");
  // The size is worked out again from the two lengths and must match exactly. This also bounds it,
  // so the comparison with the bytes at hand below is enough to make the later reads stay inside
  // them.
  const size_t expected = fixed + spoken_size + path_size + ((spoken_size + path_size) & 1u);
  if (size != expected) return fail("the header's size does not match its contents");
  if (bytes.size() < size) return fail("the header is cut short");
  // The checksum is taken over a copy with its own field and the records zeroed, because the
  // records are filled in after the header was summed; otherwise the first mark would make the
  // header unreadable. In a first-version header the range to fill is empty.
  std::vector<unsigned char> check(bytes.begin(), bytes.begin() + size);
  const uint32_t stored = le32(&check[20]);
  put32(&check[20], 0);
  std::fill(check.begin() + FIELDS_SIZE, check.begin() + fixed, 0);
  if (crc32(check) != stored) return fail("the header's checksum does not match");

  const std::string code(reinterpret_cast<const char *>(&bytes[fixed]), spoken_size);
  if (!code.empty()) {
    const auto known = known_language(code);
    if (!known) return fail("unknown spoken language");
    header.spoken = std::string(*known);
  }
  const std::string path(reinterpret_cast<const char *>(&bytes[fixed + spoken_size]), path_size);
  header.meeting_file = path;
  // A zero byte inside the path would cut it short when it is handed to the system as a C string,
  // naming another file than the one checked here.
  if (path.find('\0') != std::string::npos || !header.meeting_file.is_absolute() ||
      header.meeting_file.extension() != ".md" || header.meeting_file.stem().empty())
    return fail("the meeting file's name is not one of a meeting file");
  header.data_offset = size;

  if (!header.keeps_records) return header;
  if (auto words = decode_record(&bytes[WORDS_RECORD_AT], WORDS)) {
    const float seconds = bits_float(words->b);
    // A time that is not finite is dropped as if there were no record, and a negative one counts
    // as the start of the meeting.
    if (std::isfinite(seconds)) header.words_missing_from = std::max(0.0f, seconds);
  }
  // The checksum only shows that the record was written whole, so its values are checked too: the
  // number must be one a WAV name can have, and c must be 0 or 1 to name a reason.
  if (auto tail = decode_record(&bytes[TAIL_RECORD_AT], TAIL);
      tail && tail->b >= 1 && tail->b <= static_cast<uint32_t>(WAV_NAME_TRIES) && tail->c <= 1)
    header.tail = MeetingAudioTailRecord{
        .from = tail->a,
        .number = static_cast<int>(tail->b),
        .why = tail->c == 1 ? MeetingAudioEnd::stopped_with_error : MeetingAudioEnd::program_ended};
  if (auto ended = decode_record(&bytes[ENDED_RECORD_AT], ENDED)) header.ended_at = ended->a;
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

// The descriptor is already -1 when a tail or a removal has closed it. Closing it also lets go of
// the lock taken in create.
MeetingAudio::~MeetingAudio() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes the copy under its temporary name, locks it, writes and syncs the header, and only then
// renames it. A failure on the way removes the temporary file. The object returned owns the
// descriptor and, through it, the lock.
Result<std::shared_ptr<MeetingAudio>> MeetingAudio::create(
    const fs::path &folder, const fs::path &meeting_file, uint32_t rate,
    const std::optional<std::string> &spoken) {
  const auto failed = [](std::string why) {
    return fail(Error("couldn't save the meeting audio", {std::move(why)}));
  };
  std::error_code ec;
  // The copy may be read by a later process with another working folder, so the meeting file's
  // path is stored absolute.
  const fs::path absolute =
      meeting_file.is_absolute() ? meeting_file : fs::absolute(meeting_file, ec);
  std::optional<std::string> code;
  // An empty code is kept as none, which matches how the parser reads a code of length 0.
  if (spoken && !spoken->empty()) code = spoken;
  const auto header = encode_header(rate, code, absolute);
  // The start-up must be able to read what is written here.
  if (auto readable = parse_meeting_audio_header(header); !readable)
    return failed(readable.error().chain());

  if (auto fault = make_private_folder(folder)) return failed(std::move(*fault));
  auto made = create_unique_file(folder, "meeting-", MEETING_AUDIO_NEW_SUFFIX, 0600);
  if (!made) return failed(system_reason(made.error()));
  auto &[fd, new_path] = *made;
  const auto give_up = [&](int err) {
    (void)::unlink(new_path.c_str());
    return failed(system_reason(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return give_up(errno);
  // A signal can interrupt the wait for the lock; only that error is tried again.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return give_up(errno);
  if (const int err = write_all_at(fd.get(), header.data(), header.size(), 0); err != 0)
    return give_up(err);
  // The header reaches the disk before the rename, so a copy found under its final name has a
  // whole header even after a power cut.
  if (const int err = sync_file(fd.get()); err != 0) return give_up(err);
  std::string name = new_path.filename().string();
  // Swaps the suffix and keeps the unique part of the name. The rename refuses to replace an
  // existing file, so another meeting's copy is never overwritten.
  name.resize(name.size() - MEETING_AUDIO_NEW_SUFFIX.size());
  fs::path path = folder / (name + std::string(MEETING_AUDIO_SUFFIX));
  if (const int err = rename_noreplace(new_path, path); err != 0) return give_up(err);
  (void)sync_folder(folder);
  return std::shared_ptr<MeetingAudio>(new MeetingAudio(fd.release(), std::move(path), absolute,
                                                        rate, std::move(code), header.size()));
}

template <class Io>
int MeetingAudio::outside_lock(Io &&io) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    // A copy already removed takes no more writes, and that is not an error: the caller gets 0 and
    // io is not run.
    if (removed_ || fd_ < 0) return 0;
    fd = fd_;
    in_io_ = true;
  }
  // A disk that stalls holds up this thread alone: a tail or a removal meanwhile takes the
  // copy as it stood, and leaves the descriptor open to the write in hand.
  const int err = io(fd);
  std::lock_guard lock(mutex_);
  in_io_ = false;
  // The copy was removed during the operation, and whoever removed it left the descriptor open
  // because of in_io_, so it is closed here. An error from writing to a file that is gone no
  // longer matters and is dropped.
  if (removed_) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return 0;
  }
  return err;
}

// Adds the samples whole or not at all: samples_ grows only after the full write, so a tail taken
// meanwhile ends at the last complete append. Nothing is added, and no error given, once the copy
// has ended or been removed.
Result<void> MeetingAudio::append(std::span<const float> samples, const MeetingAudioWrite &write) {
  if (samples.empty()) return {};
  std::vector<unsigned char> pcm(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    put16(&pcm[2 * i], static_cast<uint16_t>(meeting_audio_pcm16(samples[i])));
  std::lock_guard appending(io_mutex_);
  uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    // The place follows from the count and not from the file's size: with the data at byte 124 and
    // 1000 samples written, the next go to 124 + 2000 = 2124. It stays valid without mutex_
    // because io_mutex_ keeps other appends out.
    at = data_offset_ + samples_ * 2;
  }
  // outside_lock also returns 0 when it never ran the write, so success is noted separately before
  // the samples are counted.
  bool written = false;
  const int err = outside_lock([&](int fd) {
    const int failed = write ? write(fd, pcm, at) : write_all_at(fd, pcm.data(), pcm.size(), at);
    // Part of the samples may be on disk: the copy goes back to its last whole append.
    if (failed != 0) (void)::ftruncate(fd, static_cast<off_t>(at));
    written = failed == 0;
    return failed;
  });
  if (err != 0) return fail(system_reason(err));
  std::lock_guard lock(mutex_);
  if (written && !removed_) samples_ += samples.size();
  return {};
}

// Takes io_mutex_, so it waits for an append in progress and covers that append's samples.
Result<void> MeetingAudio::sync(const MeetingAudioSync &sync) {
  std::lock_guard syncing(io_mutex_);
  const int err = outside_lock([&](int fd) { return sync ? sync(fd) : sync_data(fd); });
  if (err != 0) return fail(system_reason(err));
  return {};
}

// Only the first call writes a record; later ones return at once, so the earliest mark stays. The
// flag is set under mutex_ before the write, and a negative time is stored as 0.
Result<void> MeetingAudio::mark_words_missing_from(float seconds, const MeetingAudioSync &sync) {
  std::lock_guard marking(io_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (words_marked_) return {};
    words_marked_ = true;
  }
  const int err = outside_lock([&](int fd) {
    return write_record(fd, WORDS_RECORD_AT, WORDS,
                        Record{0, float_bits(std::max(0.0f, seconds)), 0}, sync);
  });
  if (err != 0) return fail(system_reason(err));
  return {};
}

// Closes the copy to further samples and records how many it holds. Holding io_mutex_ means no
// append is halfway, so the count is final when it is read. Only the first call writes the record.
Result<void> MeetingAudio::mark_ended(const MeetingAudioSync &sync) {
  std::lock_guard marking(io_mutex_);
  uint64_t at = 0;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    ended_ = true;
    at = samples_;
  }
  const int err = outside_lock(
      [&](int fd) { return write_record(fd, ENDED_RECORD_AT, ENDED, Record{at, 0, 0}, sync); });
  if (err != 0) return fail(system_reason(err));
  return {};
}

bool MeetingAudio::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Turns what is left from the given time into a WAV with its closing entry, then removes the copy.
// Returns the WAV's path, or nothing when no samples are left or the copy was already removed. On
// failure the copy and its state stay as they were, so the call can be repeated.
Result<std::optional<fs::path>> MeetingAudio::write_tail(float from_seconds, MeetingAudioEnd why) {
  // Held for the whole write, so samples_ cannot move. An append in progress writes at or after
  // this end, and if it fails it cuts the file back to exactly this end, so the samples being read
  // are not touched.
  std::lock_guard lock(mutex_);
  if (removed_) return std::nullopt;
  // A time past the end is limited to the sample count, which leaves an empty tail: then no WAV is
  // made and only the copy goes.
  const uint64_t from = std::min(meeting_audio_sample_at(from_seconds, rate_), samples_);
  std::optional<fs::path> wav;
  if (from < samples_) {
    auto written = write_meeting_tail_files(MeetingAudioTail{.fd = fd_,
                                         .data_offset = data_offset_,
                                         .from = from,
                                         .end = samples_,
                                         .rate = rate_,
                                         .meeting_file = meeting_file_,
                                         .spoken = spoken_,
                                         .from_seconds = std::max(0.0f, from_seconds),
                                         .why = why,
                                         .keeps_record = true});
    if (!written) return std::unexpected(std::move(written.error()));
    wav = std::move(*written);
  }
  (void)::unlink(path_.c_str());
  (void)sync_folder(path_.parent_path());
  // While an operation is using the descriptor it must stay open, as its number could otherwise be
  // reused for another file; outside_lock closes it when the operation returns.
  if (!in_io_) ::close(std::exchange(fd_, -1));
  removed_ = true;
  return wav;
}

// Drops the copy without writing a tail. Calling it again, or after write_tail has succeeded, does
// nothing.
void MeetingAudio::remove() {
  std::lock_guard lock(mutex_);
  if (removed_) return;
  (void)::unlink(path_.c_str());
  if (fd_ >= 0 && !in_io_) ::close(std::exchange(fd_, -1));
  removed_ = true;
}

bool MeetingAudio::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

// Counts whole appends only; samples still being written are not included.
uint64_t MeetingAudio::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

}  // namespace brenvik
