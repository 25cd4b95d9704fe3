// Meeting transcript files: one Markdown file per meeting, appended to by the
// "translate" worker only.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipeline/core/events.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

struct MeetingWriter {
  std::mutex mutex;
  std::filesystem::path path;
  std::FILE *file = nullptr;  // open for appending; closed with the last holder
  ~MeetingWriter();
};

using SharedMeetingWriter = std::shared_ptr<MeetingWriter>;

// Creates the meeting's file in `folder` (named for `start`, never replacing an entry)
// and writes its two header lines.
Result<SharedMeetingWriter> create_meeting_file(const std::filesystem::path &folder,
                                                std::chrono::system_clock::time_point start,
                                                const std::optional<std::string> &spoken,
                                                const std::string &target);

// One flushed piece of a meeting: translated, appended, "translation" emitted.
void queue_meeting_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                           std::string spoken, std::string target, float start,
                           SharedMeetingWriter writer);

// After the last piece: emits "meeting-saved" with the file's path.
void queue_meeting_finish(AppHandle app, const TranslateJobs &translate_jobs,
                          SharedMeetingWriter writer);

}  // namespace brenvik
