// Starting, running and stopping a dictation.
//
// A press of a dictation shortcut shows the widget, checks that a dictation may start,
// opens the microphone and starts a "dictation" thread that streams the audio through
// the speech worker; the release stops the capture, and the thread finishes the text,
// translates it in translated mode and types it into the focused application (or
// leaves it on the clipboard).
//
// The shortcut handler runs on the main thread, which must never wait: it serves the
// clipboard and the windows. Presses and releases are therefore queued, in arrival
// order, to one "dictation-keys" thread that does the waiting (the speech worker's
// readiness answer, the opening of the microphone, the stopping of the recorder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pipeline/audio/recorder.h"
#include "core/events.h"
#include "pipeline/dictation/desktop.h"
#include "pipeline/dictation/dictation_events.h"
#include "pipeline/dictation/dictation_shortcuts.h"
#include "pipeline/dictation/dictation_state.h"
#include "pipeline/dictation/microphone_claim.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/workers/channel.h"

namespace brenvik {

inline constexpr std::chrono::milliseconds PASTE_KEY_DELAY{40};
inline constexpr std::chrono::milliseconds CLIPBOARD_RESTORE_DELAY{400};

inline constexpr std::string_view MAIN_WINDOW_RECORDING = "The main window is recording. Stop it first.";
inline constexpr std::string_view MODEL_NOT_READY = "The speech model isn't ready yet.";
inline constexpr std::string_view NOTHING_HEARD = "Didn't catch that.";
// Follows the error of a translated dictation whose translation failed.
inline constexpr std::string_view SPOKEN_TEXT_KEPT = "The spoken text is on the clipboard.";
inline constexpr std::string_view COPIED_MESSAGE =
    "Copied. Typing into other apps needs an X11 session with the XTEST extension; paste it "
    "with Ctrl+V.";

// Sends a translate request (text, from, to) to the translation worker and hands back
// its reply: `send_translation_request` on the application's `translate_jobs`. A
// function, not the sender itself, because GCC 12's library can only hold a job sender
// whose worker state is a complete type, and the translation worker's is private.
using TranslateRequester = std::function<ReplyReceiver<Result<std::string>>(
    std::string text, std::string from, std::string to)>;

// What a dictation needs of the rest of the application.
struct DictationContext {
  AppHandle app;
  SpeechJobs speech_jobs;
  TranslateRequester translate_jobs;
  // Shared with the main window's recording, which claims it as `main_window`.
  std::shared_ptr<MicrophoneClaim> microphone;
  // Stops speech output (the application's speech-output slot).
  std::function<void()> stop_speech;
  // The dictation capture, with the widget's level; empty: `open_dictation_microphone`.
  DictationMicrophoneOpener open_microphone;
  std::shared_ptr<WindowOps> windows;
  std::shared_ptr<DesktopInput> desktop;
  // Empty: the standard timer of one sleeping thread per hide.
  HideTimer hide_timer;
};

// The record moved into each "dictation" thread.
struct DictationParams {
  AppHandle app;
  SpeechJobs speech_jobs;
  TranslateRequester translate_jobs;
  ChunkReceiver audio_chunks;
  std::string target;
  SharedDictationMode session_mode;
  uint64_t generation = 0;
  uint32_t sample_rate = 0;
  // For the end of the run: the widget's hide and the delivery of the text.
  std::shared_ptr<Dictation> dictation;
  std::shared_ptr<WindowOps> windows;
  std::shared_ptr<DesktopInput> desktop;
  HideTimer hide_timer;
};

// The press and release queue and its "dictation-keys" thread.
class DictationControl {
 public:
  static Result<std::unique_ptr<DictationControl>> start(std::shared_ptr<Dictation> dictation,
                                                         DictationContext context);
  // Lets the queued presses and releases finish, then ends the thread.
  ~DictationControl();
  DictationControl(const DictationControl &) = delete;
  DictationControl &operator=(const DictationControl &) = delete;

  // Queues one shortcut event; never waits.
  void toggle(const Shortcut &shortcut, ShortcutState state);
  // Blocks until every event queued so far has been handled (for tests and shut-down).
  void flush();

  const std::shared_ptr<Dictation> &dictation() const { return dictation_; }

 private:
  struct Event;
  DictationControl(std::shared_ptr<Dictation> dictation, DictationContext context);
  void run();
  void press(const Shortcut &shortcut);
  void release();

  std::shared_ptr<Dictation> dictation_;
  DictationContext context_;
  Sender<std::function<void()>> queue_;
  std::thread thread_;
};

// The handler of both shortcuts: events for other shortcuts are ignored.
void toggle_dictation(DictationControl &control, const Shortcut &shortcut, ShortcutState state);
// The global-shortcut facility's one handler; it only forwards to `toggle_dictation`.
void dictation_shortcut_handler(DictationControl &control, const Shortcut &shortcut,
                                ShortcutState state);

// Pastes `text` at the focused application's cursor with the paste keystroke, then puts
// back the clipboard's earlier text once the application has had time to read it.
Result<void> paste_text(DesktopInput &desktop, const std::string &text);

// The body of the "dictation" thread.
void run_dictation(DictationParams params);

// One streaming step: updates `text` and `language` in place and emits one event.
Result<void> dictation_stream_step(const DictationParams &params, std::vector<float> samples,
                                   bool final, std::string &text,
                                   std::optional<std::string> &language);

}  // namespace brenvik
