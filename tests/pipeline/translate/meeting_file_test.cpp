/*
 * Checks how a meeting's transcript file is named, headed, filled and searched. The first tests
 * call the naming, formatting and writer functions directly, on files in a temporary folder. The
 * `MeetingJobsThreaded` tests instead queue segments to a running translate worker, which appends
 * the entries and reports to a recording sink, so they must wait for an answer before they look at
 * results. The last test searches a huge sparse file for its final entry. Tests that depend on
 * local time hold a `LocalClock`, which changes the time zone and locale of the whole process
 * until it goes out of scope.
 */
#include "pipeline/translate/meeting_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/translate/language_packs.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/translate/translate_fixture.h"

namespace brenvik {
namespace {

using testing::read_file;
using testing::RecordingSink;
using testing::TempDir;

// Friday 7 March 2025, 13:05:42 UTC: 14:05 in Central European Time.
const auto MEETING_START = std::chrono::system_clock::from_time_t(1741352742);

// Central European Time as a rule, so no time zone database is needed, and a German
// locale (compiled into the build folder) so English names cannot come from it.
class LocalClock {
 public:
  // Must be constructed before the code under test turns a time into local time, and stay alive
  // until that is done.
  LocalClock() {
    const char *tz = std::getenv("TZ");
    // Copied at once, because the `setenv` below may invalidate the pointer `getenv` returned.
    if (tz) old_tz_ = tz;
    had_tz_ = tz != nullptr;
    // POSIX counts the offset westwards, so CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October; 7 March falls before it, so 13:05
    // UTC is 14:05.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // glibc looks in LOCPATH when a locale is loaded, so it has to be set before the `setlocale`
    // calls.
    setenv("LOCPATH", TEST_LOCALES_DIR, 1);
    // The first locale that loads wins, German by preference. If none does, `locale_` stays "C";
    // the name is recorded and printed so a result can be read in its light.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
      if (std::setlocale(LC_ALL, name)) {
        locale_ = name;
        break;
      }
    }
  }
  // Puts TZ back as it was, including not set at all, and calls `tzset` last so the C library
  // takes the restored value. The locale goes to "C", the one a C program starts in.
  ~LocalClock() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  const std::string &locale() const { return locale_; }

 private:
  std::string old_tz_;
  // Tells an unset TZ from an empty one; `old_tz_` counts only when this is true.
  bool had_tz_ = false;
  std::string locale_ = "C";
};

TEST(MeetingFile, NameAndHeaderInEnglishWhateverTheLocale) {
  LocalClock clock;
  RecordProperty("locale", clock.locale());
  TempDir home;
  const auto folder = home / "Documents" / "Brenvik Translator";
  auto writer = create_meeting_file(folder, MEETING_START, std::string("de"), "en");
  ASSERT_TRUE(writer) << writer.error().chain();
  EXPECT_EQ((*writer)->path, folder / "Meeting 2025-03-07 14.05.md");
  writer->reset();
  EXPECT_EQ(read_file(folder / "Meeting 2025-03-07 14.05.md"),
            "# Meeting, Friday 7 March 2025, 14:05\n\n"
            "Transcribed offline by Brenvik Translator. Spoken: German. Translated into: "
            "English.\n\n")
      << "locale " << clock.locale();

  // Filled by hand, with no time zone involved: years count from 1900, months from 0, and weekday
  // 0 is Sunday. Nothing here calls `mktime`, so the weekday has to be given as well.
  std::tm t{};
  t.tm_year = 2026 - 1900, t.tm_mon = 0, t.tm_mday = 4, t.tm_wday = 0, t.tm_hour = 9, t.tm_min = 3;
  EXPECT_EQ(meeting_file_stem(t), "Meeting 2026-01-04 09.03");
  EXPECT_EQ(meeting_header(t, std::nullopt, "de"),
            "# Meeting, Sunday 4 January 2026, 09:03\n\n"
            "Transcribed offline by Brenvik Translator. Spoken: detected automatically. "
            "Translated into: German.\n\n");
}

TEST(MeetingFile, NameClashesMoveOnAndNothingIsOverwritten) {
  LocalClock clock;
  TempDir dir;
  testing::write_file(dir / "Meeting 2025-03-07 14.05.md", "an earlier meeting\n");
  // A folder occupies a name just as a file does, so (2) is taken too and the next free number is
  // 3.
  std::filesystem::create_directory(dir / "Meeting 2025-03-07 14.05 (2).md");
  auto second = create_meeting_file(dir.path(), MEETING_START, std::nullopt, "fr");
  // The same start time gives the same stem, and the file just created as (3) pushes this one to
  // (4).
  auto third = create_meeting_file(dir.path(), MEETING_START, std::nullopt, "fr");
  ASSERT_TRUE(second && third);
  EXPECT_EQ((*second)->path, dir / "Meeting 2025-03-07 14.05 (3).md");
  EXPECT_EQ((*third)->path, dir / "Meeting 2025-03-07 14.05 (4).md");
  EXPECT_EQ(read_file(dir / "Meeting 2025-03-07 14.05.md"), "an earlier meeting\n");
  EXPECT_TRUE(read_file((*third)->path).starts_with("# Meeting, Friday 7 March 2025, 14:05\n\n"));
}

// The names a meeting file is given, and only those: what the start-up writes a meeting's
// audio beside.
TEST(MeetingFile, MeetingFileNamesAreTheOnesMeetingsGet) {
  // The rows probe each part of the name. Numbers start at 2, the first a clash can give, and have
  // no leading zero. The date must exist: 29 February passes in 2028, a leap year, and not in
  // 2027. A line break inside the name is refused, even with text after it that looks like an
  // entry.
  struct Case {
    std::string name;
    bool meeting;
  } cases[] = {
      {"Meeting 2026-12-17 12.07.md", true},
      {"Meeting 2026-12-17 12.07 (2).md", true},
      {"Meeting 2026-12-17 12.07 (100000).md", true},
      {"Meeting 2028-02-29 00.00.md", true},
      {"Meeting 2026-12-31 23.59.md", true},
      {"Meeting 2026-12-17 12.07 (1).md", false},
      {"Meeting 2026-12-17 12.07 (0).md", false},
      {"Meeting 2026-12-17 12.07 (02).md", false},
      {"Meeting 2026-12-17 12.07 ().md", false},
      {"Meeting 2026-12-17 12.07 (-2).md", false},
      {"Meeting 2026-12-17 12.07 (2) (2).md", false},
      {"Meeting 2026-12-17 12.07(2).md", false},
      {"Meeting 2026-12-17 12.07.md.md", false},
      {"Meeting 2026-12-17 12.07.wav", false},
      {"Meeting 2026-12-17 12.07", false},
      {"Meeting 2026-12-17 12.07 .md", false},
      {"Meeting 2026-12-17 12.07\n**[00:00:00]** x.md", false},
      {"Meeting 2026-13-17 12.07.md", false},
      {"Meeting 2027-02-29 12.07.md", false},
      {"Meeting 2026-04-31 12.07.md", false},
      {"Meeting 2026-12-00 12.07.md", false},
      {"Meeting 2026-12-17 24.00.md", false},
      {"Meeting 2026-12-17 12.60.md", false},
      {"Meeting 2026-12-17 12:07.md", false},
      {"Meeting 26-12-17 12.07.md", false},
      {"Meeting 2026-12-17 2.07.md", false},
      {"Meeting +026-12-17 12.07.md", false},
      {"meeting 2026-12-17 12.07.md", false},
      {"README.md", false},
      {"passwd.md", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_meeting_file_name(c.name), c.meeting) << c.name;
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 3;
  // Ties the two functions together: a name built by `meeting_file_stem` has to be recognised, so
  // a change to the format must be made in both.
  EXPECT_TRUE(is_meeting_file_name(meeting_file_stem(t) + ".md"));
}

// `saved` ends with the unbroken run of appends from the start: the failed piece's
// words are in no entry, so a later append that succeeds does not move it on.
TEST(MeetingFile, SavedStopsAtTheFirstFailedAppend) {
  TempDir dir;
  auto created = create_meeting_file(dir.path(), MEETING_START, std::string("en"), "de");
  ASSERT_TRUE(created) << created.error().chain();
  MeetingWriter &writer = **created;
  const std::string header = read_file(writer.path);
  struct Step {
    uint64_t piece;
    bool disk_full;
    uint64_t saved;
  };
  // Piece 2 fails on the full device, so `saved` stays at 1 even after piece 3 succeeds, while
  // `written` goes on to 3.
  for (const Step step : {Step{1, false, 1}, Step{2, true, 1}, Step{3, false, 1}}) {
    SCOPED_TRACE(step.piece);
    // Held over both the swap of `file` and the append, so the two happen as one step under the
    // writer's own mutex.
    std::lock_guard lock(writer.mutex);
    std::fclose(writer.file);
    // Every write to /dev/full fails with "No space left on device". Mode "a" makes piece 3 land
    // behind the header and piece 1 when the real file is opened again.
    writer.file = std::fopen(step.disk_full ? "/dev/full" : writer.path.c_str(), "a");
    ASSERT_NE(writer.file, nullptr);
    // With no buffer the error shows at the write itself rather than at a later flush.
    std::setvbuf(writer.file, nullptr, _IONBF, 0);
    const auto appended =
        writer.append(step.piece, meeting_entry(float(step.piece), "piece", std::nullopt));
    EXPECT_EQ(appended.has_value(), !step.disk_full);
    EXPECT_EQ(writer.written.load(), step.piece);
    EXPECT_EQ(writer.saved.load(), step.saved);
    // The flag stays set once an append has failed: piece 3 is written, yet `failed` is still
    // true.
    EXPECT_EQ(writer.failed.load(), step.piece >= 2);
  }
  // The file skips from the first second to the third: the failed piece left no partial line
  // behind.
  EXPECT_EQ(read_file(writer.path), header + "**[00:00:01]** piece\n\n**[00:00:03]** piece\n\n");
}

TEST(MeetingFile, FolderThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so creating the folder fails whatever
  // rights the test runs with.
  testing::write_file(dir / "file", "x");
  auto writer = create_meeting_file(dir / "file" / "Brenvik Translator", MEETING_START,
                                    std::nullopt, "de");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message, "couldn't create " + (dir / "file" / "Brenvik Translator").string());
  EXPECT_EQ(writer.error().causes.size(), 1u);
}

TEST(MeetingFile, EntryTimes) {
  // Fractions are cut off, not rounded, and hours grow past two digits: 3725.9 is 3600 + 2 * 60 +
  // 5, and 360000 is 100 hours. Negative values and NaN count as 0. Values too large stop at 2^64
  // - 1 seconds, which is 5124095576030431 hours and 15 seconds.
  const std::vector<std::pair<float, std::string>> cases = {
      {-0.3f, "00:00:00"},
      {0.0f, "00:00:00"},
      {59.99f, "00:00:59"},
      {3725.9f, "01:02:05"},
      {360000.0f, "100:00:00"},
      {std::nanf(""), "00:00:00"},
      {-std::numeric_limits<float>::infinity(), "00:00:00"},
      {std::numeric_limits<float>::infinity(), "5124095576030431:00:15"},
      {1e30f, "5124095576030431:00:15"},
  };
  for (const auto &[start, time] : cases) EXPECT_EQ(meeting_entry_time(start), time) << start;
}

TEST(MeetingFile, Entries) {
  EXPECT_EQ(meeting_entry(3725.9f, "  Hallo Welt. \n", std::string(" Hello world. ")),
            "**[01:02:05]** Hallo Welt.\n> Hello world.\n\n");
  // A translation of nothing but blanks, the ideographic space U+3000 among them, counts as none,
  // so no quote line is written.
  EXPECT_EQ(meeting_entry(1.0f, "Hallo", std::string(" \u3000\t")), "**[00:00:01]** Hallo\n\n");
  EXPECT_EQ(meeting_entry(1.0f, "Hallo", std::nullopt), "**[00:00:01]** Hallo\n\n");
}

// Gives each test its own worker and sink. A failed assertion in `SetUp` keeps the test body from
// running, so `jobs` is a started worker whenever a test uses it.
class MeetingJobsThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_python();
    auto started = start_translate_worker(testing::BUILT_PACKS);
    ASSERT_TRUE(started);
    jobs = std::move(*started);
  }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TranslateJobs jobs;
};

TEST_F(MeetingJobsThreaded, SegmentsAreTranslatedWrittenAndAnnounced) {
  LocalClock clock;
  TempDir dir;
  auto created = create_meeting_file(dir.path(), MEETING_START, std::string("de"), "fr");
  ASSERT_TRUE(created) << created.error().chain();
  SharedMeetingWriter writer = std::move(*created);
  // Copied now, because the writer is moved into the finish job below.
  const auto path = writer->path;

  // The four segments cover two hops through English, equal languages that need no pack, a pack
  // that is missing, and an unknown spoken language. The times are out of order on purpose of the
  // check: entries land in the order they were queued.
  queue_meeting_segment(sink, jobs, " hallo. welt! ", "de", "fr", 3725.9f, writer);
  queue_meeting_segment(sink, jobs, "hallo", "fr", "fr", 59.99f, writer);
  queue_meeting_segment(sink, jobs, "dzień dobry", "pl", "fr", -0.3f, writer);
  queue_meeting_segment(sink, jobs, "something", "", "fr", 360000.0f, writer);
  queue_meeting_finish(sink, jobs, std::move(writer));
  // The finish was queued last, so once its event arrives the four segments have been dealt with.
  ASSERT_TRUE(sink->wait_for("meeting-saved"));

  // A failed translation is announced with an empty text and the reason. The spoken words still
  // reach the file below, just without a quote line.
  EXPECT_EQ(sink->payloads("translation"),
            (std::vector<std::string>{
                R"({"text":"bonjour. monde!","append":true,"error":null})",
                R"({"text":"hallo","append":true,"error":null})",
                R"({"text":"","append":true,"error":"Translation failed: the pl→en language pack is not installed"})",
                R"({"text":"","append":true,"error":"Translation failed: the →en language pack is not installed"})",
            }));
  EXPECT_EQ(sink->payloads("meeting-saved"),
            (std::vector<std::string>{"\"" + path.string() + "\""}));
  EXPECT_TRUE(sink->payloads("error").empty());
  EXPECT_EQ(read_file(path),
            "# Meeting, Friday 7 March 2025, 14:05\n\n"
            "Transcribed offline by Brenvik Translator. Spoken: German. Translated into: "
            "French.\n\n"
            "**[01:02:05]** hallo. welt!\n> bonjour. monde!\n\n"
            "**[00:00:59]** hallo\n\n"
            "**[00:00:00]** dzień dobry\n\n"
            "**[100:00:00]** something\n\n");
}

TEST_F(MeetingJobsThreaded, EveryEntryThatCannotBeWrittenIsReportedAndLaterEntriesTryAgain) {
  TempDir dir;
  // Built by hand instead of by `create_meeting_file`, so that its file can be the full device
  // from the start.
  auto writer = std::make_shared<MeetingWriter>();
  writer->path = "/dev/full";
  writer->file = std::fopen("/dev/full", "a");
  ASSERT_NE(writer->file, nullptr);
  // From German to German no pack is needed, so the write is the one step that can fail.
  for (int i = 0; i < 3; ++i) queue_meeting_segment(sink, jobs, "hallo", "de", "de", 1.0f, writer);
  // Passed as a copy, not moved, since the test goes on using the same writer afterwards.
  queue_meeting_finish(sink, jobs, writer);
  ASSERT_TRUE(sink->wait_for("meeting-saved"));
  // A failed write does not hold back the translation: all three are announced, each with an error
  // of its own beside it.
  EXPECT_EQ(sink->payloads("translation").size(), 3u);
  const std::string full = "\"Couldn't save the meeting transcript: No space left on device\"";
  EXPECT_EQ(sink->payloads("error"), std::vector<std::string>(3, full));

  // Once writes work again the entry lands; the next failure is reported as well.
  const auto good = dir / "good.md";
  EXPECT_EQ(writer->file, nullptr);  // the finish is done with the file, whoever holds the writer
  writer->file = std::fopen(good.c_str(), "a");
  queue_meeting_segment(sink, jobs, "hallo", "de", "de", 2.0f, writer);
  // Serves as a barrier: this job is queued behind the segment, so its answer means the entry has
  // been handled. Waiting for "meeting-saved" would not do, as the sink already holds one.
  auto done = send_pack_cache_clear(jobs);
  ASSERT_TRUE(done.wait());
  // Allowed only after the wait above, when the worker has finished with the file.
  std::fclose(writer->file);
  writer->file = std::fopen("/dev/full", "a");
  queue_meeting_segment(sink, jobs, "welt", "de", "de", 3.0f, writer);
  auto again = send_pack_cache_clear(jobs);
  ASSERT_TRUE(again.wait());
  // Three errors from before the finish and one for "welt"; the entry that landed in between added
  // none.
  EXPECT_EQ(sink->payloads("error"), std::vector<std::string>(4, full));
  EXPECT_EQ(read_file(good), "**[00:00:02]** hallo\n\n");
}

// The last entry of a meeting file of 16 GB, nearly all of it a hole, is found by
// reading only the bytes around the hole, not the hole itself: the search steps over it
// whether the entry comes after the hole or before it.
TEST(LastMeetingEntry, AHoleIsSteppedOverNotRead) {
  // The cast comes before the shift, as 16 << 30 does not fit a 32-bit int.
  constexpr off_t HOLE = off_t{16} << 30;
  const std::string header = "# Meeting\n\nTranscribed offline by Brenvik Translator.\n\n";
  struct Case {
    const char *name;
    std::string before;  // the text before the hole
    std::string after;   // the text after it
    // A negative start marks a case in which no entry is to be found.
    float start;
    std::string text;
  } cases[] = {
      {"an entry after the hole", header + "**[00:00:01]** Hi.\n\n", "\n**[00:00:04]** Late.\n\n",
       4.0f, "Late."},
      {"the hole at the end", header + "**[00:00:02]** Hi.\n\n", "", 2.0f, "Hi."},
      {"no entry at all", header, "\nnotes\n", -1.0f, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "Meeting.md";
    testing::write_file(path, c.before);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // Growing a file this way allocates no data blocks, so everything from the end of `before` up
    // to 16 GiB is a hole that reads as zeros.
    ASSERT_EQ(::ftruncate(fd.get(), HOLE), 0);
    // Writes at the very end of the hole. An empty `after` writes nothing, and the file then ends
    // with the hole.
    ASSERT_EQ(::pwrite(fd.get(), c.after.data(), c.after.size(), HOLE),
              static_cast<ssize_t>(c.after.size()));
    // A search that reads the hole is stopped at a megabyte rather than left to read 16 GB.
    uint64_t read = 0;
    // Stands in for the plain reader and adds up the bytes asked for. Past 1 MiB it returns an
    // error number instead of reading, which makes the search fail and the assertion below print
    // the count.
    auto last = last_meeting_entry(fd.get(), [&](int f, void *out, size_t size, uint64_t at) {
      read += size;
      return read > (uint64_t{1} << 20) ? EFBIG : read_all_at(f, out, size, at);
    });
    ASSERT_TRUE(last) << last.error().chain() << " after " << read << " bytes read";
    if (c.start < 0) {
      // A search that finds nothing still succeeds: the outer result holds a value, and the
      // optional inside it is empty.
      EXPECT_FALSE(*last);
      continue;
    }
    ASSERT_TRUE(*last);
    EXPECT_EQ((*last)->start, c.start);
    EXPECT_EQ((*last)->text, c.text);
  }
}

}  // namespace
}  // namespace brenvik
