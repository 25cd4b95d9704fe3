#include "tests/pipeline/dictation/dictation_fixture.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/workers/worker.h"

namespace brenvik::testing {

namespace {

// An answer longer than the buffer is cut and still reported as success, so scripted JSON has to
// fit in cap bytes with its terminator.
int write_answer(const std::string &json, char *out, int cap) {
  std::snprintf(out, static_cast<size_t>(cap), "%s", json.c_str());
  return 0;
}

int scripted_load(const void *, size_t) { return 0; }
int scripted_transcribe(const float *, int, const char *, const char *, int, char *, int) { return -1; }
// Takes the next scripted answer, or "{}" once they have run out, so extra steps add no text. The
// samples themselves are ignored; their count and the language are recorded.
int scripted_process(const float *, int n, const char *language, const char *, char *out, int cap) {
  std::lock_guard lock(StreamScript::mutex);
  StreamScript::counts.push_back(n);
  StreamScript::languages.push_back(language ? language : "");
  std::string answer = "{}";
  if (!StreamScript::answers.empty()) {
    answer = StreamScript::answers.front();
    StreamScript::answers.pop_front();
  }
  return write_answer(answer, out, cap);
}
int scripted_stop(char *out, int cap) {
  std::lock_guard lock(StreamScript::mutex);
  ++StreamScript::finishes;
  // The first finish of a run closes a stale stream; it has nothing to say.
  std::string answer = StreamScript::finishes == 1 ? "{}" : StreamScript::final_answer;
  return write_answer(answer, out, cap);
}
const char *scripted_error() { return "scripted engine error"; }

const EngineApi kStreamEngine{scripted_load, scripted_transcribe, scripted_process, scripted_stop,
                              scripted_error};

// Owning the sender keeps the chunk channel open for as long as the stream lives, which is what
// makes the microphone stay open after its last chunk.
struct ScriptedStream : CaptureStream {
  ChunkSender chunks;
};

struct TranslationState {};

}  // namespace

// Clears the records as well as the answers. Setting finishes back to 0 makes the next stop count
// as the one that closes a stale stream.
void StreamScript::reset(std::deque<std::string> steps, std::string final) {
  std::lock_guard lock(mutex);
  answers = std::move(steps);
  final_answer = std::move(final);
  languages.clear();
  counts.clear();
  finishes = 0;
}

const EngineApi &scripted_stream_engine() { return kStreamEngine; }

// Runs one step and one finish on the calling thread with a state of its own, without a worker. It
// overwrites the script and leaves it empty, so a test must set its answers afterwards.
bool live_stream_steps_built() {
  SpeechWorkerState state;
  state.engine = &kStreamEngine;
  state.brenvik_loaded = true;
  StreamScript::reset({R"({"text":"probe"})"}, R"({"text":"probe"})");
  std::vector<float> second(16000, 0.0f);
  auto step = process_stream_chunk(state, second.data(), second.size(), std::nullopt);
  // Makes the coming stop the second one, which returns the final answer instead of "{}".
  StreamScript::finishes = 1;
  auto finish = finish_stream(state);
  const bool built = step && step->text == "probe" && finish && finish->text == "probe";
  StreamScript::reset({}, "{}");
  return built;
}

// Returns empty jobs if the worker cannot start, which callers must check.
SpeechJobs start_scripted_speech_worker(const TempDir &dir, bool loaded) {
  auto jobs = start_speech_worker(dir / "speech", &kStreamEngine);
  if (!jobs) return {};
  if (loaded) {
    auto sink = std::make_shared<RecordingSink>();
    write_file(dir / "brenvik.qelt", "scripted");
    queue_model_load(sink, *jobs, dir / "brenvik.qelt");
    // Loading runs as a job on the worker; waiting here keeps a test from pressing the shortcut
    // before it is reported.
    sink->wait_for("status-changed");
  }
  return std::move(*jobs);
}

// The chunks are sent before the opener returns, so they already wait in the channel when
// recording begins. The opener keeps its own copy and sends the same chunks at each opening.
MicrophoneOpener scripted_microphone(std::vector<AudioChunk> chunks, uint32_t rate,
                                     std::function<void()> on_open) {
  return [chunks = std::move(chunks), rate, on_open](ChunkSender sender,
                                                     AppHandle) -> Result<OpenedMicrophone> {
    if (on_open) on_open();
    for (const auto &c : chunks) sender.send(c);
    auto stream = std::make_unique<ScriptedStream>();
    stream->chunks = std::move(sender);
    return OpenedMicrophone{std::move(stream), rate};
  };
}

size_t stream_steps_seen() {
  std::lock_guard lock(StreamScript::mutex);
  return StreamScript::counts.size();
}

DictationMicrophoneOpener scripted_dictation_microphone(std::vector<AudioChunk> chunks,
                                                        uint32_t rate) {
  return [open = scripted_microphone(std::move(chunks), rate)](
             ChunkSender sender, AppHandle app, std::chrono::steady_clock::time_point) {
    return open(std::move(sender), std::move(app));
  };
}

void RecordingWindows::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}
void RecordingWindows::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("show " + std::string(label));
}
void RecordingWindows::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  log_.push_back("hide " + std::string(label));
}
Result<void> RecordingWindows::move_to(std::string_view label, double x, double y) {
  std::lock_guard lock(mutex_);
  log_.push_back("move " + std::string(label) + " " + std::to_string(int(x)) + "," +
                 std::to_string(int(y)));
  return {};
}
// A task runs with the mutex released, because show, hide and move_to lock it again. The loop also
// picks up tasks queued by the tasks it runs.
void RecordingWindows::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}
std::vector<std::string> RecordingWindows::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Result<std::string> ScriptedDesktop::read_clipboard_text() {
  std::lock_guard lock(mutex);
  if (!clipboard) return fail("the clipboard holds no text");
  return *clipboard;
}
Result<void> ScriptedDesktop::write_clipboard_text(const std::string &text) {
  std::lock_guard lock(mutex);
  clipboard = text;
  writes.push_back(text);
  return {};
}
Result<void> ScriptedDesktop::paste_keystroke() {
  std::lock_guard lock(mutex);
  // Records what the program under the cursor would have received, before the earlier clipboard is
  // put back.
  pasted.push_back(clipboard.value_or(""));
  return {};
}

// The returned function holds a bare pointer to this object, so the ManualTimer must outlive
// whatever was given it.
HideTimer ManualTimer::timer() {
  return [this](std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.emplace_back(delay, std::move(task));
    changed_.notify_all();
  };
}
// Counts tasks scheduled since construction, fired or not, and gives false after 20 seconds.
bool ManualTimer::wait_for(size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return tasks_.size() >= count; });
}
std::vector<std::chrono::milliseconds> ManualTimer::delays() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> out;
  for (const auto &t : tasks_) out.push_back(t.first);
  return out;
}
// The task is copied and stays in the list, so an index keeps its meaning and can be fired again.
// It runs unlocked, which lets it schedule another.
void ManualTimer::fire(size_t index) {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    task = tasks_.at(index).second;
  }
  task();
}

TranslateRequester scripted_translation(
    std::function<Result<std::string>(std::string, std::string, std::string)> answer) {
  auto [jobs, receiver] = make_channel<WorkerJob<TranslationState>>();
  spawn_named_thread("translate", [receiver = std::move(receiver)]() mutable {
    TranslationState state;
    run_worker_loop(receiver, state);
  });
  // Returns the waiting end of the reply at once; the answer is worked out on the "translate"
  // thread.
  return [jobs, answer](std::string text, std::string from, std::string to) {
    auto [reply, waiting] = job_reply<Result<std::string>>();
    jobs.send([reply = std::move(reply), answer, text, from, to](TranslationState &) mutable {
      reply.send(answer(text, from, to));
    });
    return std::move(waiting);
  };
}

std::vector<SeenEvent> widget_events(const RecordingSink &sink) {
  std::vector<SeenEvent> out;
  for (const auto &e : sink.events()) {
    if (e.event != "dictation") continue;
    const auto j = nlohmann::json::parse(e.payload);
    // at() throws on a missing key, so a payload lacking one of the six fails the test.
    out.push_back({j.at("phase"), j.at("text"), j.at("pending"), j.at("mode"), j.at("target"),
                   j.at("message")});
  }
  return out;
}

std::ostream &operator<<(std::ostream &out, const SeenEvent &e) {
  return out << "{" << e.phase << ", '" << e.text << "', '" << e.pending << "', " << e.mode << ", "
             << e.target << ", '" << e.message << "'}";
}

}  // namespace brenvik::testing
