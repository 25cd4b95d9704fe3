// Live recordings over the real session loop and speech worker, fed at real time by a
// scripted microphone (48 kHz, 10 ms chunks of tone bursts), then stopped. Prints the
// audio each stream step carried, the passes with their times, and the lag at the stop:
// the time from the microphone's close to "session-ended".
//
//   whisper  Arabic through whisper.cpp on the tests' base-shape model (512 state,
//            8 heads, 6 + 6 layers, f16), on one processor.
//   engine   the speech engine on the real-size synthetic checkpoint, on one processor
//            shared with a busy loop.
//   turbo    Arabic on the catalogue's large-v3-turbo shape (q5_0) on every processor
//            this process may use; each pass's audio against its time (the stream keeps
//            up while the first is larger).
//
// Usage: bench_live MODE... [--seconds N] [--lag-limit S] [--cpu K]
//   --seconds    audio before the stop (default 60)
//   --lag-limit  longest wait for "session-ended" after the stop (default 900 s); a
//                longer lag is printed as at least the limit
//   --cpu        the processor of the one-processor modes: the K-th this process may use
//
// The models have random weights: whisper.cpp's end their text after a few tokens, the
// engine's rarely choose the end token and decode to the context limit, so the pass
// times are those of an encoder-heavy Whisper pass and of the engine's longest passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/processors.h"
#include "pipeline/session/recording.h"
#include "pipeline/speech/whisper_path.h"
#include "pipeline/speech/whisper_stream.h"
#include "pipeline/translate/translate_worker.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/pipeline/support/whisper_model.h"
#include "tests/support/speech_checkpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using brenvik::SpeechWorkerState;

constexpr uint32_t kDeviceRate = 48000;
constexpr size_t kChunk = 480;  // 10 ms

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- what the speech worker did ---------------------------------------------------

struct Pass {
  double audio = 0;  // seconds of new audio since the previous pass
  double time = 0;   // seconds the step that ran it took
};

struct WorkLog {
  std::mutex mutex;
  std::vector<double> steps;  // seconds of audio per stream step
  std::vector<Pass> passes;
  double since_pass = 0;

  void step(double audio, double time, bool passed) {
    std::lock_guard lock(mutex);
    steps.push_back(audio);
    since_pass += audio;
    if (passed) {
      passes.push_back({since_pass, time});
      since_pass = 0;
    }
  }
};

WorkLog *engine_log = nullptr;

// The engine's entries, each stream call logged as one step with one pass.
int load(const void *data, size_t size) { return brenvik::velmor_engine().load(data, size); }
int transcribe(const float *s, int n, const char *l, const char *p, int w, char *o, int c) {
  return brenvik::velmor_engine().transcribe(s, n, l, p, w, o, c);
}
int stream_process(const float *s, int n, const char *l, const char *p, char *o, int c) {
  const auto start = Clock::now();
  const int result = brenvik::velmor_engine().stream_process(s, n, l, p, o, c);
  if (engine_log) engine_log->step(n / 16000.0, seconds_since(start), true);
  return result;
}
int stream_stop(char *o, int c) { return brenvik::velmor_engine().stream_stop(o, c); }
const char *last_error() { return brenvik::velmor_engine().last_error(); }
const brenvik::EngineApi kLoggedEngine{load, transcribe, stream_process, stream_stop, last_error};

// Seconds of audio the open Arabic stream has been given.
double whisper_heard(const SpeechWorkerState &state) {
  if (!state.whisper_stream) return 0;
  return static_cast<double>(state.whisper_stream->offset) +
         static_cast<double>(state.whisper_stream->samples.size()) / 16000.0;
}

// The speech worker's loop, as `run_speech_worker` runs it, with each Arabic stream
// step logged from the stream's own state.
void run_logged_worker(brenvik::JobReceiver<SpeechWorkerState> jobs,
                       std::filesystem::path speech_dir, WorkLog &log) {
  SpeechWorkerState state;
  state.speech_dir = std::move(speech_dir);
  state.engine = &kLoggedEngine;
  brenvik::install_whisper_log_hooks();
  while (auto job = jobs.recv()) {
    const double before = whisper_heard(state);
    const auto start = Clock::now();
    try {
      brenvik::WorkerJob<SpeechWorkerState> run = std::move(*job);
      job.reset();
      run(state);
    } catch (...) {
      brenvik::report_job_fault();
    }
    const double after = whisper_heard(state);
    if (after > before + 1e-6)
      log.step(after - before, seconds_since(start), state.whisper_stream->samples_since_pass == 0);
  }
}

// ---- the microphone -----------------------------------------------------------------

// Tone bursts of changing pitch with quiet between them, so that both the engine's speech
// gate and Whisper's encoder have something to hear.
float burst_sample(size_t i) {
  const size_t period = kDeviceRate * 4 / 5, burst = kDeviceRate * 3 / 10;
  if (i % period >= burst) return 0.0f;
  const double hz = 300.0 + 170.0 * static_cast<double>((i / period) % 7);
  return static_cast<float>(0.25 *
                            std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kDeviceRate));
}

struct Microphone {
  double seconds = 60;
  std::shared_ptr<brenvik::testing::Flag> closed = std::make_shared<brenvik::testing::Flag>();
  std::shared_ptr<std::atomic<int64_t>> closed_at = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> all_sent = std::make_shared<std::atomic<bool>>(false);

  brenvik::MicrophoneOpener opener() const {
    return [mic = *this](brenvik::ChunkSender sender,
                         brenvik::AppHandle) -> brenvik::Result<brenvik::OpenedMicrophone> {
      struct Stream : brenvik::CaptureStream {
        std::shared_ptr<brenvik::testing::Flag> closed;
        std::shared_ptr<std::atomic<int64_t>> closed_at;
        std::thread feeder;
        ~Stream() override {
          closed->set();
          if (feeder.joinable()) feeder.join();
          closed_at->store(Clock::now().time_since_epoch().count());
        }
      };
      auto stream = std::make_unique<Stream>();
      stream->closed = mic.closed;
      stream->closed_at = mic.closed_at;
      stream->feeder = std::thread([sender = std::move(sender), mic] {
        const auto start = Clock::now();
        const auto chunks = static_cast<size_t>(mic.seconds * 100.0);
        size_t sample = 0;
        for (size_t c = 0; c < chunks && !mic.closed->is_set(); ++c) {
          std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (c + 1)));
          brenvik::AudioChunk chunk(kChunk);
          for (float &x : chunk) x = burst_sample(sample++);
          sender.send(std::move(chunk));
        }
        mic.all_sent->store(true);
        mic.closed->wait();
      });
      return brenvik::OpenedMicrophone{std::move(stream), kDeviceRate};
    };
  }
};

// ---- processors ---------------------------------------------------------------------

// The calling thread, and every thread it starts from now on, on the k-th allowed
// processor only (k < 0: on all of them).
bool pin_to(int k) {
  if (k < 0) return brenvik::bench::use_processors(0, brenvik::bench::allowed_processor_count());
  return brenvik::bench::use_processors(k, 1);
}

// ---- one recording ------------------------------------------------------------------

struct Mode {
  const char *name;
  const char *what;
  std::optional<std::string> language;
  bool one_processor;
  bool busy_loop;
};

int run(const Mode &mode, double seconds, double lag_limit, int cpu) {
  if (!pin_to(mode.one_processor ? cpu : -1)) {
    std::fprintf(stderr, "bench_live: cannot pin to processor %d\n", cpu);
    return 1;
  }
  brenvik::testing::TempDir dir;
  const auto speech_dir = dir / "speech";
  const auto made = Clock::now();
  if (mode.language == "ar") {
    const auto shape = std::string(mode.name) == "turbo"
                           ? brenvik::testing::large_v3_turbo_shape()
                           : brenvik::testing::base_whisper_shape();
    brenvik::testing::write_file(speech_dir / "ar.bin",
                                 brenvik::testing::make_whisper_model(shape));
  } else {
    const auto image =
        velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
    brenvik::testing::write_file(dir / "brenvik.qelt", std::string(image.begin(), image.end()));
  }
  std::printf("%s: %s\n  model made in %.1f s\n", mode.name, mode.what, seconds_since(made));

  WorkLog log;
  engine_log = &log;
  auto [jobs, receiver] = brenvik::make_channel<brenvik::SpeechJob>();
  std::thread worker([receiver = std::move(receiver), speech_dir, &log]() mutable {
    brenvik::name_this_thread("stt");
    run_logged_worker(std::move(receiver), speech_dir, log);
  });
  auto sink = std::make_shared<brenvik::testing::RecordingSink>();
  if (mode.language != "ar") {
    brenvik::queue_model_load(sink, jobs, dir / "brenvik.qelt");
    if (!sink->wait_for("status-changed", 1, std::chrono::minutes(5)) ||
        !brenvik::ask_brenvik_loaded(jobs).value_or(false)) {
      std::fprintf(stderr, "bench_live: the checkpoint did not load\n");
      std::_Exit(1);  // the worker thread still runs
    }
  }
  auto translate = brenvik::start_translate_worker(dir / "packs");
  if (!translate) {
    std::fprintf(stderr, "bench_live: %s\n", translate.error().chain().c_str());
    std::_Exit(1);
  }

  std::atomic<bool> stop_busy{false};
  std::thread busy;
  if (mode.busy_loop)
    busy = std::thread([&stop_busy] {
      volatile uint64_t spins = 0;
      while (!stop_busy.load(std::memory_order_relaxed)) spins = spins + 1;
    });

  Microphone mic;
  mic.seconds = seconds;
  brenvik::SessionRequest request;
  request.to = "de";
  request.from = mode.language;
  request.live = true;
  auto recording = brenvik::start_session(sink, jobs, *translate, std::move(request),
                                          brenvik::SessionDevices{mic.opener(), nullptr});
  if (!recording) {
    std::fprintf(stderr, "bench_live: %s\n", recording.error().chain().c_str());
    std::_Exit(1);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  while (!mic.all_sent->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  recording->release();  // the stop command
  const Clock::time_point closed{Clock::duration(mic.closed_at->load())};
  const bool ended = sink->wait_for(
      "session-ended", 1, std::chrono::milliseconds(static_cast<int64_t>(lag_limit * 1000)));
  const double lag = std::chrono::duration<double>(Clock::now() - closed).count();
  stop_busy = true;
  if (busy.joinable()) busy.join();

  std::lock_guard lock(log.mutex);
  double total = 0, largest = 0;
  for (double s : log.steps) {
    total += s;
    largest = std::max(largest, s);
  }
  const size_t n = log.steps.size();
  std::printf("  %.0f s of audio; %zu steps, audio per step: mean %.2f s, largest %.2f s\n",
              seconds, n, n ? total / double(n) : 0.0, largest);
  double pass_total = 0, pass_largest = 0, pass_audio = 0;
  for (const Pass &p : log.passes) {
    pass_total += p.time;
    pass_largest = std::max(pass_largest, p.time);
    pass_audio += p.audio;
  }
  const size_t k = log.passes.size();
  std::printf("  %zu passes: audio per pass mean %.2f s, pass time mean %.2f s, largest %.2f s\n",
              k, k ? pass_audio / double(k) : 0.0, k ? pass_total / double(k) : 0.0, pass_largest);
  if (std::string(mode.name) == "turbo")
    for (const Pass &p : log.passes)
      std::printf("    pass: %.2f s of audio in %.2f s\n", p.audio, p.time);
  if (ended)
    std::printf("  lag at the stop: %.1f s\n", lag);
  else
    std::printf("  lag at the stop: more than %.0f s (stopped waiting; %.1f s of audio streamed)\n",
                lag_limit, total);
  std::fflush(stdout);
  if (!ended) std::_Exit(0);  // the session still runs; nothing more to measure
  // The worker ends once the session has let go of its job sender too.
  jobs.reset();
  worker.join();
  engine_log = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const Mode modes[] = {
      {"whisper", "Arabic, whisper.cpp base shape f16, one processor", "ar", true, false},
      {"engine", "the engine, real-size synthetic checkpoint, one processor beside a busy loop",
       "en", true, true},
      {"turbo", "Arabic, whisper.cpp large-v3-turbo shape q5_0, every processor", "ar", false,
       false},
  };
  double seconds = 60, lag_limit = 900;
  int cpu = 0;
  std::vector<const Mode *> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--lag-limit" && i + 1 < argc) {
      lag_limit = std::atof(argv[++i]);
    } else if (arg == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else {
      const Mode *found = nullptr;
      for (const Mode &m : modes)
        if (arg == m.name) found = &m;
      if (!found) {
        std::fprintf(stderr,
                     "usage: bench_live whisper|engine|turbo... [--seconds N] [--lag-limit S] "
                     "[--cpu K]\n");
        return 2;
      }
      chosen.push_back(found);
    }
  }
  if (chosen.empty())
    for (const Mode &m : modes) chosen.push_back(&m);
  for (const Mode *m : chosen)
    if (int failed = run(*m, seconds, lag_limit, cpu)) return failed;
  return 0;
}
