// Starting a main-window recording: the meeting file and keep-awake for a meeting, the
// "recorder" thread with its microphone, then the "session" thread. The result is the
// `ActiveRecording` that the main window's recording slot keeps until the stop command.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/audio/recorder.h"
#include "core/error.h"
#include "core/events.h"
#include "pipeline/session/meeting_backlog.h"
#include "pipeline/session/recording_holds.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/translate/translate_worker.h"
#include "platform/keep_awake/keep_awake.h"

namespace brenvik {

struct SessionRequest {
  std::string to;
  std::optional<std::string> from;  // absent: the speech engine detects it
  std::optional<std::filesystem::path> meeting_folder;  // a meeting exactly when set
  bool live = false;
  // Run once when the recording stops listening: at its release, or when its session
  // ends by itself, whichever comes first (the starter's microphone claim).
  std::function<void()> on_release;
};

// The running recording: its "recorder" thread and, for a meeting, the keep-awake
// assertion. Releasing it (or destroying it) stops and joins the recorder, then lets
// the computer sleep again; the session finishes on its own.
class ActiveRecording {
 public:
  ActiveRecording() = default;
  ActiveRecording(RecorderHandle recorder, SharedRecordingHolds holds,
                  SharedMeetingBacklog backlog = nullptr);
  ActiveRecording(ActiveRecording &&) noexcept = default;
  ActiveRecording &operator=(ActiveRecording &&) noexcept;
  ~ActiveRecording() { release(); }

  void release();
  // The session has ended (by itself: the hold limit, a failed step, the microphone
  // gone; or after the stop): nothing of this recording is still listening, and its
  // keep-awake and claim are already given back.
  bool session_ended() const;
  bool keeps_awake() const { return holds_ && holds_->keeps_awake(); }
  // For a meeting: what its file lacks, for the quit; it outlives the recording until
  // the meeting is finished. Null otherwise.
  const SharedMeetingBacklog &meeting() const { return backlog_; }

 private:
  RecorderHandle recorder_;
  SharedRecordingHolds holds_;
  SharedMeetingBacklog backlog_;
};

// How a recording reaches the computer: its microphone and keep-awake, and the folder of
// the meetings' audio copies (none: a meeting keeps no copy).
struct SessionDevices {
  MicrophoneOpener microphone = open_microphone;
  KeepAwakeFactory keep_awake = [] { return inhibit_idle_sleep("Recording a meeting"); };
  std::optional<std::filesystem::path> meeting_audio;
};

// The user's Documents folder: the desktop's own (XDG_DOCUMENTS_DIR in user-dirs.dirs),
// else the home folder ($HOME, else the password database's) joined with "Documents".
Result<std::filesystem::path> documents_dir();

// The folder new meetings go to: "Brenvik Translator" in the Documents folder `documents`.
std::filesystem::path meetings_dir(const std::filesystem::path &documents);

// Blocks until the microphone is open (or has failed). On failure everything made is
// released; a meeting file already created stays with its header. A meeting with a
// folder for its audio keeps a copy of every chunk there, written by a "meeting-audio"
// thread between the recorder and the session; a copy that cannot be made or written is
// reported once as an "error" and the meeting goes on (without the rest of its copy).
Result<ActiveRecording> start_session(AppHandle app, SpeechJobs speech_jobs,
                                      TranslateJobs translate_jobs, SessionRequest request,
                                      const SessionDevices &devices = {});

// The message and each cause, joined by ": ".
std::string format_start_error(const Error &error);

}  // namespace brenvik
