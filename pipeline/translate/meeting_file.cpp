/*
 * Creates a meeting's transcript, appends one entry per spoken piece, and reads the last entry
 * back from an open descriptor. A piece takes its number from the writer's `queued` counter; a job
 * on the translate worker then translates it, emits the event and appends the entry under the
 * writer's mutex. The append happens only while that number is above `written` and the writer is
 * not sealed, so a piece that has had its turn is not written twice. The finish job must be sent
 * after the last piece, since it closes the file. The parser accepts the line format the entry
 * builder produces, and the name check accepts the names the creation loop gives.
 */
#include "pipeline/translate/meeting_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/languages.h"
#include "core/regular_file.h"
#include "pipeline/translate/language_packs.h"
#include "pipeline/translate/sentences.h"

namespace brenvik {

namespace {

// English whatever the locale: the file is read by people who chose English names.
constexpr std::array<const char *, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from 0 for January, as WEEKDAYS is by tm_wday, which counts from
// 0 for Sunday.
constexpr std::array<const char *, 12> MONTHS{"January", "February", "March",     "April",
                                              "May",     "June",     "July",      "August",
                                              "September", "October", "November", "December"};

Error system_error_text(int err) { return Error(system_reason(err)); }

Result<void> write_every_byte(int fd, std::string_view bytes) {
  if (const int err = brenvik::write_all(fd, bytes); err != 0) return fail(system_error_text(err));
  return {};
}

// Opens `path` for appending only if no entry of that name exists; nullopt for EEXIST.
Result<std::optional<int>> open_new(const std::filesystem::path &path) {
  for (;;) {
    // O_EXCL makes the existence test and the creation one step, so two processes can't both take
    // the same name. O_APPEND puts each write at the current end of the file, even if another
    // program has changed its length.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // A success holding an empty optional: the name is taken, and the caller goes on to the next
    // one instead of giving up.
    if (errno == EEXIST) return std::optional<int>();
    return fail(system_error_text(errno).context(fmt::format("couldn't create {}", path.string())));
  }
}

}  // namespace

// `file` is null once the finish job has closed it, so the descriptor is not closed twice.
MeetingWriter::~MeetingWriter() {
  if (file) std::fclose(file);
}

Result<void> MeetingWriter::append(uint64_t last, std::string_view entries) {
  if (!due(last)) return {};
  // The turn is taken before the write, so a piece that fails halfway is not tried again and can't
  // appear twice.
  written = last;
  // The finish job leaves `file` null; an append that is still due then fails with EBADF instead
  // of passing null to fileno.
  auto appended =
      file ? write_every_byte(::fileno(file), entries) : fail(system_error_text(EBADF));
  if (!appended) {
    // exchange gives the previous value, so `on_failed` runs for the first failure only.
    if (!failed.exchange(true) && on_failed) on_failed();
  } else if (!failed) {
    // Left alone once a write has failed: if pieces 1 and 2 are stored, 3 fails and 4 is stored,
    // `saved` stays at 2.
    saved = last;
  }
  return appended;
}

// tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give "2025-03". `is_meeting_file_name`
// reads the result by fixed positions, so a change of layout has to be made in both.
std::string meeting_file_stem(const std::tm &t) {
  return fmt::format("Meeting {:04}-{:02}-{:02} {:02}.{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min);
}

bool is_meeting_file_name(std::string_view name) {
  constexpr std::string_view PREFIX = "Meeting ";
  constexpr size_t STEM = PREFIX.size() + std::string_view("2025-03-07 14.05").size();
  if (!name.starts_with(PREFIX) || name.size() < STEM) return false;
  const std::string_view stamp = name.substr(PREFIX.size(), STEM - PREFIX.size());
  // A non-digit gives -1, which still fails the range tests after the offsets are applied: a bad
  // year becomes -1901 and a bad month -2. The length test above keeps every index inside the
  // stamp.
  const auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (stamp[i] < '0' || stamp[i] > '9') return -1;
      value = value * 10 + (stamp[i] - '0');
    }
    return value;
  };
  std::tm t{};
  t.tm_year = number(0, 4) - 1900;
  t.tm_mon = number(5, 2) - 1;
  t.tm_mday = number(8, 2);
  t.tm_hour = number(11, 2);
  t.tm_min = number(14, 2);
  if (stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' || stamp[13] != '.' ||
      t.tm_year < -1900 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour < 0 ||
      t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59)
    return false;
  // A day the month does not have comes back as another date.
  std::tm day = t;
  // timegm normalises its argument, hence the copy: 2025-02-30 comes back as 2 March. Going both
  // ways in UTC keeps a daylight-saving change from shifting a real local time.
  const std::time_t at = timegm(&day);
  std::tm back{};
  if (!gmtime_r(&at, &back) || back.tm_mday != t.tm_mday || back.tm_mon != t.tm_mon) return false;

  std::string_view rest = name.substr(STEM);
  if (rest == ".md") return true;
  if (!rest.starts_with(" (") || !rest.ends_with(").md")) return false;
  // Drops the two characters of " (" and the four of ").md". Both tests above passed and can't
  // overlap, so the length doesn't wrap below zero.
  const std::string_view n = rest.substr(2, rest.size() - 2 - 4);
  // Numbering starts at 2 and has no leading zeros: " (2).md" passes, " (1).md" and " (02).md"
  // don't.
  return !n.empty() && n.size() <= 9 &&
         n.find_first_not_of("0123456789") == std::string_view::npos && n[0] != '0' && n != "1";
}

std::string meeting_header(const std::tm &t, const std::optional<std::string> &spoken,
                           std::string_view target) {
  // An index outside the table gives an empty name instead of a read past the array.
  const char *weekday = t.tm_wday >= 0 && t.tm_wday < 7 ? WEEKDAYS[t.tm_wday] : "";
  const char *month = t.tm_mon >= 0 && t.tm_mon < 12 ? MONTHS[t.tm_mon] : "";
  const std::string spoken_name =
      spoken && !spoken->empty() ? language_name(*spoken) : std::string("detected automatically");
  return fmt::format("# Meeting, {} {} {} {:04}, {:02}:{:02}\n\n", weekday, t.tm_mday, month,
                     t.tm_year + 1900, t.tm_hour, t.tm_min) +
         fmt::format("Transcribed offline by Brenvik Translator. Spoken: {}. Translated into: {}.\n\n",
                     spoken_name, language_name(target));
}

std::string meeting_entry_time(float start) {
  uint64_t s = 0;
  // Converting a float of 2^64 or more to uint64_t is undefined, so that case is tested before the
  // cast. The cast drops the fraction: 3725.9 becomes 3725, shown as 01:02:05.
  if (start >= 18446744073709551616.0f)
    s = UINT64_MAX;
  else if (start > 0)  // false for NaN too
    s = static_cast<uint64_t>(start);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string meeting_entry(float start, std::string_view text,
                          const std::optional<std::string> &translation) {
  std::string entry = fmt::format("**[{}]** {}\n", meeting_entry_time(start),
                                  trim_unicode_space(text));
  if (translation) {
    const auto trimmed = trim_unicode_space(*translation);
    if (!trimmed.empty()) entry += fmt::format("> {}\n", trimmed);
  }
  // The empty line ends the Markdown quote; without it the next entry would be read as part of it.
  entry += "\n";
  return entry;
}

Result<SharedMeetingWriter> create_meeting_file(const std::filesystem::path &folder,
                                                std::chrono::system_clock::time_point start,
                                                const std::optional<std::string> &spoken,
                                                const std::string &target) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(Error(fmt::format("couldn't create {}", folder.string()), {ec.message()}));

  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  // localtime_r need not read the time zone setting itself, so tzset does it first.
  tzset();
  if (!localtime_r(&seconds, &local)) return fail("couldn't read the local time");

  const std::string stem = meeting_file_stem(local);
  std::filesystem::path path = folder / (stem + ".md");
  int fd = -1;
  // `n` is the suffix of the next try: the plain name comes first, then " (2)". The last name
  // tried is " (100000)", so a long run of taken names ends in an error.
  for (int n = 2;; ++n) {
    auto opened = open_new(path);
    if (!opened) return fail(opened.error());
    if (*opened) {
      fd = **opened;
      break;
    }
    if (n > 100000) return fail(Error(fmt::format("couldn't create {}", path.string()),
                                      {system_error_text(EEXIST).message}));
    path = folder / fmt::format("{} ({}).md", stem, n);
  }

  auto writer = std::make_shared<MeetingWriter>();
  writer->path = path;
  writer->file = ::fdopen(fd, "a");
  if (!writer->file) {
    // errno is kept before close can change it. A failed fdopen leaves the descriptor with this
    // function, which has to close it.
    const int err = errno;
    ::close(fd);
    return fail(system_error_text(err).context(fmt::format("couldn't create {}", path.string())));
  }
  // Entries go out with plain writes on the descriptor; no stdio buffer may hold any.
  std::setvbuf(writer->file, nullptr, _IONBF, 0);
  // No lock is needed, as nobody else has the writer yet. On failure the only shared pointer goes
  // away and the destructor closes the file.
  if (auto written =
          write_every_byte(::fileno(writer->file), meeting_header(local, spoken, target));
      !written)
    return fail(written.error());
  return writer;
}

namespace {

void run_meeting_segment_job(const AppHandle &app, TranslateWorkerState &state,
                             const std::string &text, const std::string &spoken,
                             const std::string &target, float start, uint64_t number,
                             MeetingWriter &writer) {
  std::optional<std::string> translation;
  // The event still carries the text, but `translation` stays empty, so the entry has no quoted
  // line repeating it.
  if (spoken == target) {
    emit_translation(app, {.text = text, .append = true, .error = std::nullopt});
  } else {
    // A piece whose language is unknown (spoken empty) still gets its entry: only the
    // translation line is missing, and the event says why.
    auto translated = translate_with_packs(state, text, spoken, target);
    if (translated) {
      // The event gets a copy, because the string is moved into `translation` next.
      emit_translation(app, {.text = *translated, .append = true, .error = std::nullopt});
      translation = std::move(*translated);
    } else {
      emit_translation(app, {.text = "", .append = true,
                             .error = "Translation failed: " + translated.error().chain()});
    }
  }

  // Taken only after the translation, so a slow one doesn't block other users of the writer.
  std::lock_guard lock(writer.mutex);
  // Nothing is appended when the quit has written the piece already, as it could not wait
  // for this translation.
  const Result<void> written = writer.append(number, meeting_entry(start, text, translation));
  // A piece that was no longer due also counts as success, so no error is shown for it.
  if (written) return;
  app->emit("error", json_string("Couldn't save the meeting transcript: " + written.error().chain()));
}

}  // namespace

// The first piece gets 1, which is above the initial `written` of 0; a piece numbered 0 would
// never be due.
uint64_t reserve_meeting_segment(MeetingWriter &writer) { return ++writer.queued; }

void send_meeting_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                          std::string spoken, std::string target, float start, uint64_t number,
                          SharedMeetingWriter writer) {
  // The job holds its own share of the writer, so the file outlives the caller's share.
  translate_jobs.send([app = std::move(app), text = std::move(text), spoken = std::move(spoken),
                       target = std::move(target), start, number,
                       writer = std::move(writer)](TranslateWorkerState &state) {
    run_meeting_segment_job(app, state, text, spoken, target, start, number, *writer);
  });
}

uint64_t queue_meeting_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                               std::string spoken, std::string target, float start,
                               SharedMeetingWriter writer) {
  // Must come before the send, which moves `writer` away.
  const uint64_t number = reserve_meeting_segment(*writer);
  send_meeting_segment(std::move(app), translate_jobs, std::move(text), std::move(spoken),
                       std::move(target), start, number, std::move(writer));
  return number;
}

void queue_meeting_finish(AppHandle app, const TranslateJobs &translate_jobs,
                          SharedMeetingWriter writer, std::function<void()> after) {
  translate_jobs.send([app = std::move(app), writer = std::move(writer),
                       after = std::move(after)](TranslateWorkerState &) mutable {
    {
      std::lock_guard lock(writer->mutex);
      writer->finished = true;
      // The quit's record of the meeting may keep the writer for the rest of the run; the
      // file itself is done with.
      if (writer->file) std::fclose(std::exchange(writer->file, nullptr));
      app->emit("meeting-saved", json_string(to_valid_utf8(writer->path.string())));
    }
    // Dropped after the lock's scope has ended, since this may destroy the writer together with
    // its mutex. `after` then runs without the lock and without this job's share.
    writer.reset();
    if (after) after();
  });
}

std::optional<MeetingEntryLine> parse_meeting_entry_line(std::string_view line) {
  if (!line.starts_with("**[")) return std::nullopt;
  size_t at = 3;
  uint64_t hours = 0;
  size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    // Stops growing at the bound instead of overflowing; further digits are skipped but still
    // counted.
    if (hours < 1'000'000'000'000ull) hours = hours * 10 + static_cast<uint64_t>(line[at] - '0');
    ++at;
    ++digits;
  }
  if (digits < 2) return std::nullopt;
  // Reads two digits up to 59, or gives -1 for anything else, including the end of the line.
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
  // In "**[01:02:05]** hi" `at` is 5, the seconds start at 9, "]**" at 11 and the text's space at
  // 14. The seconds were found, so at + 6 is at most the line's length and substr can't throw.
  if (seconds < 0 || line.substr(at + 6, 3) != "]**") return std::nullopt;
  std::string_view text = line.substr(at + 9);
  if (text.starts_with(' ')) text.remove_prefix(1);
  MeetingEntryLine entry;
  entry.start = static_cast<float>(static_cast<double>(hours) * 3600.0 + minutes * 60 + seconds);
  entry.text = std::string(text);
  return entry;
}

namespace {

// The parts of the file that hold data, first to last: a hole reads as zeros, which hold
// no line break, so the search for the last entry steps over it. A file system that
// cannot tell, or a file of very many pieces, is read as one piece.
std::vector<std::pair<uint64_t, uint64_t>> data_ranges(int fd, uint64_t size) {
  constexpr size_t MAX_RANGES = 4096;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    // ENXIO means no data at or after `at`: the rest is a hole.
    if (data < 0 && errno == ENXIO) break;
    const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
    // The ranges gathered so far are discarded, so the single range doesn't overlap them.
    if (data < 0 || hole < 0 || ranges.size() == MAX_RANGES) return {{0, size}};
    // The end of the file counts as a hole, so a file without holes gives one range; min cuts off
    // growth since the size was taken.
    ranges.emplace_back(data, std::min<uint64_t>(hole, size));
    at = hole;
  }
  return ranges;
}

}  // namespace

Result<std::optional<MeetingEntryLine>> last_meeting_entry(int fd, const MeetingFileRead &read) {
  const auto read_at = [&](void *out, size_t size, uint64_t offset) {
    return read ? read(fd, out, size, offset) : read_all_at(fd, out, size, offset);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(system_reason(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  constexpr size_t BLOCK = 64 * 1024;
  std::vector<char> block(BLOCK);
  std::string first;
  // The line starting at `at` and ending at `line_end`, as an entry's first line.
  using Found = Result<std::optional<MeetingEntryLine>>;
  const auto entry_at = [&](uint64_t at, uint64_t line_end) -> Found {
    first.resize(static_cast<size_t>(std::min<uint64_t>(line_end - at, MEETING_ENTRY_LINE_KEPT)));
    if (const int err = read_at(first.data(), first.size(), at); err != 0)
      return fail(err < 0 ? std::string("the file ended early") : system_reason(err));
    return parse_meeting_entry_line(first);
  };
  uint64_t line_end = size;  // where the line being read backwards ends
  const auto ranges = data_ranges(fd, size);
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    for (uint64_t end = range->second; end > range->first;) {
      const uint64_t start = std::max(range->first, end > BLOCK ? end - BLOCK : 0);
      const auto n = static_cast<size_t>(end - start);
      if (const int err = read_at(block.data(), n, start); err != 0)
        return fail(err < 0 ? std::string("the file ended early") : system_reason(err));
      for (size_t i = n; i > 0; --i) {
        if (block[i - 1] != '\n') continue;
        // The break sits at start + i - 1, so its next line begins here. In "a\nbc\n" the last
        // break gives 5, equal to `line_end`, and nothing is parsed; the one before gives 2, and
        // bytes 2 and 3 are the line.
        const uint64_t at = start + i;
        if (at < line_end) {
          // Read again from the file, as the line may run on beyond this block.
          auto entry = entry_at(at, line_end);
          // Ends on a read error or an entry; a translation or empty line lets the search go on.
          if (!entry || *entry) return entry;
        }
        line_end = at - 1;
      }
      end = start;
    }
  }
  // No break precedes the first line, so the loop never parses it. Zero means the file is empty or
  // begins with a break.
  if (line_end == 0) return std::nullopt;
  return entry_at(0, line_end);
}

}  // namespace brenvik
