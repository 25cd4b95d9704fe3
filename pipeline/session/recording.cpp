#include "pipeline/session/recording.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/json_text.h"
#include "pipeline/session/meeting_audio_writer.h"
#include "pipeline/session/session_events.h"
#include "pipeline/session/session_loop.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

ActiveRecording::ActiveRecording(RecorderHandle recorder, SharedRecordingHolds holds,
                                 SharedMeetingBacklog backlog)
    : recorder_(std::move(recorder)), holds_(std::move(holds)), backlog_(std::move(backlog)) {}

ActiveRecording &ActiveRecording::operator=(ActiveRecording &&o) noexcept {
  if (this != &o) {
    release();
    recorder_ = std::move(o.recorder_);
    holds_ = std::move(o.holds_);
    backlog_ = std::move(o.backlog_);
  }
  return *this;
}

void ActiveRecording::release() {
  recorder_.release();
  if (holds_) holds_->release();
}

bool ActiveRecording::session_ended() const { return holds_ && holds_->has_session_ended(); }

namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char *home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// The desktop's own name for the documents folder, from user-dirs.dirs: a line
// XDG_DOCUMENTS_DIR="$HOME/Dokumente" or an absolute path. A value that names the home
// folder itself means the desktop has none.
std::optional<std::filesystem::path> xdg_documents(const std::filesystem::path &home) {
  std::filesystem::path config;
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
    config = xdg;
  else
    config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(key)) continue;
    const size_t end = line.find('"', key.size());
    if (end == std::string::npos) return std::nullopt;
    std::string value = line.substr(key.size(), end - key.size());
    std::filesystem::path folder;
    if (value.starts_with("$HOME/")) {
      folder = home / value.substr(6);
    } else if (value.starts_with("/")) {
      folder = value;
    } else {
      return std::nullopt;
    }
    if (folder.lexically_normal() == home.lexically_normal() ||
        folder.lexically_normal() == (home / "").lexically_normal())
      return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> documents_dir() {
  const auto home = home_folder();
  if (!home) return fail("couldn't find your home folder");
  if (auto xdg = xdg_documents(*home)) return *xdg;
  return *home / "Documents";
}

std::filesystem::path meetings_dir(const std::filesystem::path &documents) {
  return documents / "Brenvik Translator";
}

std::string format_start_error(const Error &error) { return error.chain(); }

namespace {

// "Couldn't save the meeting audio: {reason}"; `error` is the system's reason, or the
// copy's own failure with the reason as its causes.
void report_meeting_audio_error(const AppHandle &app, const Error &error) {
  std::string reason = error.causes.empty() ? error.message : error.causes.front();
  for (size_t i = 1; i < error.causes.size(); ++i) reason += ": " + error.causes[i];
  emit_error(app, Error("Couldn't save the meeting audio", {std::move(reason)}));
}

// The "meeting-audio" thread: each chunk goes on to the session, then to the copy's
// writer, so neither the capture callback nor the live transcript ever waits on a disk.
// Ends when the recorder's channel closes, after its last chunk.
void relay_meeting_audio(ChunkReceiver from, ChunkSender to, SharedMeetingAudioWriter writer) {
  while (auto chunk = from.recv()) {
    AudioChunk copy = *chunk;
    (void)to.send(std::move(*chunk));
    writer->write(std::move(copy));
  }
  writer->close();
  to.reset();
}

}  // namespace

Result<ActiveRecording> start_session(AppHandle app, SpeechJobs speech_jobs,
                                      TranslateJobs translate_jobs, SessionRequest request,
                                      const SessionDevices &devices) {
  SharedMeetingWriter writer;
  std::unique_ptr<KeepAwake> keep_awake;
  if (request.meeting_folder) {
    const auto start = std::chrono::system_clock::now();
    std::error_code ec;
    std::filesystem::create_directories(*request.meeting_folder, ec);
    if (ec)
      return fail(Error("couldn't create " + request.meeting_folder->string(), {ec.message()}));
    auto created = create_meeting_file(*request.meeting_folder, start, request.from, request.to);
    if (!created) return std::unexpected(std::move(created.error()));
    writer = std::move(*created);
    app->emit("meeting-started", json_string(writer->path.string()));
    auto awake = devices.keep_awake ? devices.keep_awake() : fail("no keep-awake facility");
    if (awake) {
      keep_awake = std::move(*awake);
    } else {
      std::fprintf(stderr, "meeting: couldn't keep the computer awake: %s\n",
                   awake.error().chain().c_str());
    }
  }

  auto recorder = start_recorder(app, devices.microphone);
  if (!recorder) return std::unexpected(std::move(recorder.error()));

  // On a failure below the starter gives back what it claimed itself: `on_release` is
  // for a recording that ran.
  auto holds =
      std::make_shared<RecordingHolds>(std::move(keep_awake), std::move(request.on_release));
  SharedMeetingAudio audio;
  if (writer && devices.meeting_audio) {
    auto created = MeetingAudio::create(*devices.meeting_audio, writer->path, recorder->sample_rate,
                                        request.from);
    if (created) {
      audio = std::move(*created);
    } else {
      report_meeting_audio_error(app, created.error());
    }
  }
  SharedMeetingBacklog backlog =
      writer ? std::make_shared<MeetingBacklog>(writer, std::move(audio)) : nullptr;
  ChunkReceiver chunks = std::move(recorder->chunks);
  if (backlog && backlog->audio()) {
    // After a failed write, or a disk that has not taken the last two minutes, the copy
    // keeps what it had; the meeting goes on without it.
    auto writer = MeetingAudioWriter::start(
        backlog->audio(),
        {.failed = [app](const Error &error) { report_meeting_audio_error(app, error); },
         .written = [backlog] { backlog->mark_audio_relayed(); },
         .write = devices.meeting_audio_write,
         .sync = {},
         .now = {}});
    if (!writer) {
      backlog->remove_audio();
      return std::unexpected(std::move(writer.error()));
    }
    backlog->set_audio_writer(*writer);
    auto [to_session, session_chunks] = make_channel<AudioChunk>();
    if (!spawn_named_thread("meeting-audio", [from = std::move(chunks), to = std::move(to_session),
                                              writer = std::move(*writer)]() mutable {
          relay_meeting_audio(std::move(from), std::move(to), std::move(writer));
        })) {
      backlog->remove_audio();
      return fail("couldn't start the meeting audio thread");
    }
    chunks = std::move(session_chunks);
  }
  SessionParams params{.app = app,
                       .speech_jobs = std::move(speech_jobs),
                       .translate_jobs = std::move(translate_jobs),
                       .audio_chunks = std::move(chunks),
                       .recorder_stop = recorder->handle.stop_sender(),
                       .to = std::move(request.to),
                       .from = std::move(request.from),
                       .live = request.live,
                       .meeting_writer = std::move(writer),
                       .backlog = backlog,
                       .sample_rate = recorder->sample_rate,
                       .holds = holds};
  if (!spawn_named_thread(
          "session", [params = std::move(params)]() mutable { run_session(std::move(params)); })) {
    // The recorder handle goes out of scope here: stopped and joined. The meeting heard
    // nothing, so its copy holds nothing to keep.
    if (backlog) backlog->remove_audio();
    return fail("couldn't start the session thread");
  }
  return ActiveRecording(std::move(recorder->handle), std::move(holds), std::move(backlog));
}

}  // namespace brenvik
