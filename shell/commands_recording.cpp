// start_recording, stop_recording and transcribe_file: the checks before the pipeline's
// session and file-transcription threads take over.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/languages.h"
#include "pipeline/models/catalogue.h"
#include "pipeline/session/recording.h"
#include "pipeline/workers/worker.h"
#include "shell/commands.h"

namespace brenvik::commands {

namespace {

bool dictation_records(Dictation *dictation) { return dictation && is_dictation_active(*dictation); }

// Called with the slot locked: empties it, keeping an unfinished meeting for the quit.
std::optional<RunningRecording> take_recording(AppState &state,
                                               std::optional<RunningRecording> &slot) {
  std::optional<RunningRecording> running = std::exchange(slot, std::nullopt);
  if (running && running->meeting) {
    auto stopped = state.stopped_meetings.lock();
    std::erase_if(*stopped, [](const SharedMeetingBacklog &m) { return m->finished(); });
    stopped->push_back(running->meeting);
  }
  return running;
}

Result<void> check_languages(AppState &state, const std::optional<std::string> &from,
                             const std::string &to) {
  auto target = check_language_code(to);
  if (!target) return std::unexpected(target.error());
  if (from) {
    auto spoken = check_speech_language(*state.models_dir, *from);
    if (!spoken) return spoken;
  }
  return {};
}

}  // namespace

Result<void> begin_recording(const CommandServices &services, const AppHandle &app,
                             AppState &state, Dictation *dictation, bool live, bool meeting,
                             std::optional<std::string> from, std::string to) {
  auto languages = check_languages(state, from, to);
  if (!languages) return languages;
  // Asked with no lock held: the answer waits behind a model load that is still running.
  auto ready = ask_brenvik_loaded(state.speech_jobs);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return fail("The Brenvik model isn't ready yet.");
  if (dictation_records(dictation)) return fail("Dictation is in progress.");

  // Held through the start, so a stop that arrives meanwhile sees the finished start.
  auto slot = state.active_recording.lock();
  // A recording whose session ended by itself (the hold limit, a failed step) no longer
  // listens: it is let go here, so the next recording can start.
  if (slot->has_value() && (*slot)->ended && (*slot)->ended()) {
    auto ended = take_recording(state, *slot);
    if (ended->stop) ended->stop();
  }
  if (slot->has_value()) return {};
  if (services.stop_speech) services.stop_speech(state);
  std::optional<std::filesystem::path> meeting_folder;
  if (meeting) {
    if (!services.documents_dir) return fail("the Documents folder is not available");
    auto documents = services.documents_dir();
    if (!documents) return std::unexpected(documents.error());
    meeting_folder = meetings_dir(*documents);
  }
  // Claimed before the device opens, so a dictation pressed in the same moment cannot
  // open it too.
  if (state.microphone->try_claim(MicrophoneOwner::main_window))
    return fail("Dictation is in progress.");
  // Given back as soon as the recording stops listening, also when its session ends by
  // itself with no stop to follow (the page sends none after "session-ended"): a
  // dictation must not be refused by a recording that is over. Whoever comes first
  // (a failed start, the session's end, the stop) gives it back; it runs once, so it
  // never gives back the claim of a later recording.
  auto give_back = [microphone = state.microphone,
                    held = std::make_shared<std::atomic<bool>>(true)] {
    if (held->exchange(false)) microphone->release(MicrophoneOwner::main_window);
  };
  auto started = services.start_session
                     ? services.start_session(app, state.speech_jobs, state.translate_jobs,
                                              std::move(to), std::move(from),
                                              std::move(meeting_folder), live, give_back)
                     : Result<RunningRecording>(fail("start_recording is not available"));
  if (!started) {
    give_back();
    return fail(started.error().chain());
  }
  started->stop = [stop = std::move(started->stop), give_back]() mutable {
    if (stop) stop();
    give_back();
  };
  slot->emplace(std::move(*started));
  return {};
}

void stop_recording(AppState &state) {
  // Taken out under the lock, stopped after it: the stop joins the recorder thread.
  std::optional<RunningRecording> running;
  {
    auto slot = state.active_recording.lock();
    running = take_recording(state, *slot);
  }
  if (running && running->stop) running->stop();
}

void finish_meetings_at_quit(const std::shared_ptr<AppState> &state,
                             std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const auto slot_given_up = std::min(Clock::now() + QUIT_TRANSLATE_GRACE, deadline);
  // Set once the slot is empty, or has been given up on.
  auto slot_seen = std::make_shared<std::atomic<bool>>(false);
  const bool stopping = spawn_named_thread("quit-stop", [state, slot_seen, slot_given_up] {
    std::optional<RunningRecording> running;
    if (auto slot = state->active_recording.try_lock_until(slot_given_up))
      running = take_recording(*state, **slot);
    slot_seen->store(true, std::memory_order_release);
    if (running && running->stop) running->stop();
  });
  if (!stopping) return;
  // The meetings are read again on every look: the stop puts the running one among them.
  // A meeting whose session has queued its finish is waited for until that finish runs.
  (void)wait_until_written_out([&slot_seen] { return slot_seen->load(std::memory_order_acquire); },
                               [&state] { return state->stopped_meetings.get(); }, deadline);
}

void save_meetings_at_quit(AppState &state, std::chrono::steady_clock::time_point quit_deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto grace_end = std::min(now + QUIT_TRANSLATE_GRACE, quit_deadline);
  // Past the quit's deadline the files' locks still get a moment: a write in progress on
  // the "translate" worker ends within it.
  const auto deadline =
      std::min(now + QUIT_DEADLINE, std::max(quit_deadline, now + std::chrono::seconds(1)));
  // A start holds the slot while the microphone opens, which may never end; it holds no
  // meeting that is not in the stopped list then, so the quit goes on without the slot.
  auto slot = state.active_recording.try_lock_until(grace_end);
  std::vector<SharedMeetingBacklog> meetings = state.stopped_meetings.get();
  if (slot && (*slot)->has_value() && (**slot)->meeting) meetings.push_back((**slot)->meeting);
  slot.reset();
  brenvik::save_meetings_at_quit(meetings, grace_end, deadline);
}

Result<void> transcribe_file(const CommandServices &services, const AppHandle &app,
                             AppState &state, std::string path, std::optional<std::string> from,
                             std::string to) {
  auto languages = check_languages(state, from, to);
  if (!languages) return languages;
  // A path that names no file is the thread's to report; one that names a FIFO or a
  // device would block the thread's read forever, so it never gets a thread.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(path + " is not a regular file");
  if (!services.run_file_transcription) return fail("transcribe_file is not available");
  auto body = services.run_file_transcription;
  try {
    std::thread([body, app, speech = state.speech_jobs, translate = state.translate_jobs,
                 path = std::move(path), from = std::move(from), to = std::move(to)]() mutable {
      body(std::move(app), std::move(speech), std::move(translate), std::move(path),
           std::move(from), std::move(to));
    }).detach();
  } catch (const std::system_error &e) {
    return fail("couldn't start the file transcription: " + std::string(e.what()));
  }
  return {};
}

}  // namespace brenvik::commands
