// Shared pieces of the dictation tests: a speech worker on a scripted engine, a
// scripted microphone, the window operations and desktop as recorders, a hand-driven
// timer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/dictation/dictation.h"
#include "pipeline/speech/speech_worker.h"
#include "tests/pipeline/support/live_steps.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/scripted_microphone.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

// The engine's stream entries answer from a script and record what they were given.
struct StreamScript {
  static inline std::mutex mutex;
  static inline std::deque<std::string> answers;  // one stream-step answer per call
  static inline std::string final_answer = "{}";
  static inline std::vector<std::string> languages;  // "" when the engine was to detect
  static inline std::vector<int> counts;
  static inline int finishes = 0;
  static void reset(std::deque<std::string> steps, std::string final);
};
const EngineApi &scripted_stream_engine();

// Whether the speech worker's live stream steps are built (they answer from the
// engine); tests that need stream answers skip while they are not.
bool live_stream_steps_built();

// A loaded "stt" worker on the scripted engine.
SpeechJobs start_scripted_speech_worker(const TempDir &dir, bool loaded);

// A microphone that delivers `chunks` at once and then stays open until stopped.
MicrophoneOpener scripted_microphone(std::vector<AudioChunk> chunks, uint32_t rate,
                                     std::function<void()> on_open = {});
// The engine's stream steps so far.
size_t stream_steps_seen();

// The same as a dictation's microphone, which sends the widget no level.
DictationMicrophoneOpener scripted_dictation_microphone(std::vector<AudioChunk> chunks,
                                                        uint32_t rate);

// Window operations on a pretend "widget": every call is logged; main-thread tasks wait
// in a queue that the test runs with `drain`.
class RecordingWindows : public WindowOps {
 public:
  void run_on_main(std::function<void()> task) override;
  bool has_window(std::string_view label) override { return exists && label == "widget"; }
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  Result<std::optional<MonitorArea>> current_monitor(std::string_view) override { return monitor; }
  Result<void> move_to(std::string_view label, double x, double y) override;
  // Runs the queued main-thread tasks.
  void drain();
  std::vector<std::string> log() const;

  bool exists = true;
  std::optional<MonitorArea> monitor;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> log_;
};

// A desktop whose clipboard is a string and whose keystrokes are counted.
class ScriptedDesktop : public DesktopInput {
 public:
  bool is_trusted() override { return trusted; }
  Result<std::string> read_clipboard_text() override;
  Result<void> write_clipboard_text(const std::string &text) override;
  Result<void> paste_keystroke() override;

  bool trusted = true;
  std::mutex mutex;
  std::optional<std::string> clipboard;
  std::vector<std::string> pasted;  // the clipboard at each keystroke
  std::vector<std::string> writes;
};

// A timer the test fires by hand.
class ManualTimer {
 public:
  HideTimer timer();
  // Waits until `count` tasks were scheduled.
  bool wait_for(size_t count);
  std::vector<std::chrono::milliseconds> delays() const;
  void fire(size_t index);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks_;
};

// A "translate" worker stand-in: a real job thread that answers with `answer`.
TranslateRequester scripted_translation(std::function<Result<std::string>(std::string, std::string, std::string)> answer);

// The "dictation" payloads the widget received, parsed to (phase, text, mode, target, message).
struct SeenEvent {
  std::string phase, text, pending, mode, target, message;
  bool operator==(const SeenEvent &) const = default;
};
std::vector<SeenEvent> widget_events(const RecordingSink &sink);
std::ostream &operator<<(std::ostream &out, const SeenEvent &e);

}  // namespace brenvik::testing
