// Temporary stand-in for the meeting file's creation until the translation work lands
// with its own; removed then.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pipeline/core/languages.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

// Gives each meeting a file of its own, with the header already written and flushed when the
// writer is returned. `folder` must exist, since only the file is created here.
Result<SharedMeetingWriter> create_meeting_file(const std::filesystem::path &folder,
                                                std::chrono::system_clock::time_point start,
                                                const std::optional<std::string> &spoken,
                                                const std::string &target) {
  const std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  char stem[64], title[128];
  std::strftime(stem, sizeof stem, "Meeting %Y-%m-%d %H.%M", &local);
  // Both strings are local time: a start at 14:05 on 4 March 2025 gives the stem "Meeting
  // 2025-03-04 14.05" and, in an English locale, the title "Tuesday 4 March 2025, 14:05".
  std::strftime(title, sizeof title, "%A %-d %B %Y, %H:%M", &local);
  std::filesystem::path path = folder / (std::string(stem) + ".md");
  std::error_code ec;
  // A second meeting in the same minute gets " (2)", a third " (3)". `symlink_status` does not
  // follow links, so a dangling link also counts as a taken name.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(path, ec)); ++n)
    path = folder / (std::string(stem) + " (" + std::to_string(n) + ").md");
  // `O_EXCL` makes the open fail if the name was taken after the loop looked, rather than append
  // to someone else's file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error("couldn't create " + path.string(), {std::strerror(errno)}));
  auto writer = std::make_shared<MeetingWriter>();
  writer->path = path;
  writer->file = ::fdopen(fd, "a");
  const std::string header = "# Meeting, " + std::string(title) +
                             "\n\nTranscribed offline by Brenvik Translator. Spoken: " +
                             (spoken ? language_name(*spoken) : "detected automatically") +
                             ". Translated into: " + language_name(target) + ".\n\n";
  // `fwrite` may only fill the buffer; the flush brings a full disk to light here.
  if (std::fwrite(header.data(), 1, header.size(), writer->file) != header.size() ||
      std::fflush(writer->file) != 0)
    return fail(std::strerror(errno));
  return writer;
}

}  // namespace brenvik
