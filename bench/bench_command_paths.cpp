// The speech and translation paths as the pages take them: commands sent to the
// program's own dispatcher, each answered by the real pipeline on the tests' small models
// (the designed speech model, which hears "hello world" in its 2 s tone burst; the
// translation test packs, real CTranslate2 models of a few kilobytes):
//   - translate_text, English to Polish (one pack) and German to French (two, through
//     English), until its reply; four at once, until the last reply;
//   - transcribe_file of 2 s and of 30 s (the burst again and again), translated to German,
//     until "session-ended"; four 2 s files opened at once, until the fourth.
// Each command gets a thread of its own as in the program, so the figures carry what a
// thread's start and its arena cost beside the work. The program sets up the allocator
// first (platform/allocator); `--allocator=glibc` leaves glibc's defaults, for comparison:
//   bench_command_paths --benchmark_repetitions=5 --benchmark_report_aggregates_only
//   bench_command_paths --allocator=glibc --benchmark_repetitions=5 ...
// (figures of two runs on a shared machine: take them in turn, and their medians.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/allocator/allocator.h"
#include "platform/python/python_runtime.h"
#include "shell/app/services.h"
#include "shell/app/setup.h"
#include "shell/application.h"
#include "shell/dispatch.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wav_bytes.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/designed_checkpoint.h"

namespace {

namespace fs = std::filesystem;
using namespace brenvik;

// Counts the events the benchmarks wait for.
class EventCounter : public EventSink {
 public:
  void emit(std::string_view event, std::string) override { count(event); }
  void emit_to(std::string_view, std::string_view event, std::string) override { count(event); }

  uint64_t seen(std::string_view event) {
    std::lock_guard lock(mutex_);
    return event == "session-ended" ? ended_ : loaded_;
  }

  // Waits until `event` has been seen `n` times in all; false after a minute.
  bool await(std::string_view event, uint64_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      return (event == "session-ended" ? ended_ : loaded_) >= n;
    });
  }

 private:
  void count(std::string_view event) {
    std::lock_guard lock(mutex_);
    if (event == "session-ended") ++ended_;
    if (event == "status-changed") ++loaded_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t ended_ = 0;
  uint64_t loaded_ = 0;
};

struct Program {
  testing::TempDir dir;
  std::shared_ptr<EventCounter> events = std::make_shared<EventCounter>();
  std::shared_ptr<Application> app;
  std::unique_ptr<Dispatcher> dispatcher;
  fs::path short_wav, long_wav;
};

const char *const TRANSLATIONS[] = {R"({"text":"hello","from":"en","to":"pl"})",
                                    R"({"text":"hallo","from":"de","to":"fr"})"};

std::future<CommandReply> send_to(Dispatcher &dispatcher, std::string command,
                                  const std::string &args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto reply = promise->get_future();
  dispatcher.dispatch_text(std::move(command), args,
                           [promise](CommandReply r) { promise->set_value(std::move(r)); });
  return reply;
}

std::string file_args(const fs::path &path) {
  return R"({"path":")" + path.string() + R"(","from":"en","to":"de"})";
}

// One program for the whole run, its speech model loaded.
Program &program() {
  static Program *p = [] {
    auto *p = new Program;
    const fs::path models = p->dir / "models";
    const auto designed = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
    testing::write_file(models / "brenvik.qelt",
                        std::string(designed.image.begin(), designed.image.end()));
    fs::create_directories(models / "packs");
    for (const char *key : {"de_en", "en_fr", "en_pl", "en_de"})
      fs::copy(fs::path(BRENVIK_TEST_PACKS) / key, models / "packs" / key,
               fs::copy_options::recursive);
    const std::vector<float> burst = velmor::testing::designed_audio();
    std::vector<float> long_audio;
    for (int i = 0; i < 15; ++i) long_audio.insert(long_audio.end(), burst.begin(), burst.end());
    testing::WavShape shape;
    shape.format = 3;
    shape.bits = 32;
    p->short_wav = p->dir / "short.wav";
    p->long_wav = p->dir / "long.wav";
    testing::write_file(p->short_wav, testing::wav_bytes(shape, testing::float_bytes(burst)));
    testing::write_file(p->long_wav, testing::wav_bytes(shape, testing::float_bytes(long_audio)));

    p->app = std::make_shared<Application>(p->events);
    if (!start_python_runtime()) std::abort();
    if (!setup_state(*p->app, models, p->dir / "settings.json")) std::abort();
    SessionDevices devices;
    devices.meeting_audio = meeting_audio_dir(p->dir.path());
    p->dispatcher =
        std::make_unique<Dispatcher>(p->app, application_services(nullptr, std::move(devices)));
    if (!p->events->await("status-changed", 1)) std::abort();
    // Each pack loaded and the engine's buffers grown once before anything is timed.
    for (const char *args : TRANSLATIONS) send_to(*p->dispatcher, "translate_text", args).get();
    send_to(*p->dispatcher, "transcribe_file", file_args(p->long_wav)).get();
    if (!p->events->await("session-ended", 1)) std::abort();
    return p;
  }();
  return *p;
}

std::future<CommandReply> send(std::string command, const std::string &args) {
  return send_to(*program().dispatcher, std::move(command), args);
}

void BM_TranslateText(benchmark::State &state) {
  const std::string args = TRANSLATIONS[state.range(0)];
  for (auto _ : state) {
    auto reply = send("translate_text", args).get();
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
  state.SetLabel(state.range(0) == 0 ? "en->pl" : "de->fr (through en)");
}
BENCHMARK(BM_TranslateText)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TranslateTextFourAtOnce(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<std::future<CommandReply>> replies;
    for (int i = 0; i < 4; ++i) replies.push_back(send("translate_text", TRANSLATIONS[i % 2]));
    for (auto &r : replies)
      if (!r.get()) state.SkipWithError("a translation failed");
  }
}
BENCHMARK(BM_TranslateTextFourAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

void transcribe(benchmark::State &state, const fs::path &path, int at_once) {
  Program &p = program();
  for (auto _ : state) {
    const uint64_t until = p.events->seen("session-ended") + at_once;
    for (int i = 0; i < at_once; ++i)
      if (!send("transcribe_file", file_args(path)).get())
        state.SkipWithError("transcribe_file failed");
    if (!p.events->await("session-ended", until))
      state.SkipWithError("no session-ended in a minute");
  }
}

void BM_TranscribeFile(benchmark::State &state) {
  transcribe(state, state.range(0) == 2 ? program().short_wav : program().long_wav, 1);
  state.SetLabel(std::to_string(state.range(0)) + " s");
}
BENCHMARK(BM_TranscribeFile)->Arg(2)->Arg(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TranscribeFourFilesAtOnce(benchmark::State &state) {
  transcribe(state, program().short_wav, 4);
}
BENCHMARK(BM_TranscribeFourFilesAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bool glibc = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--allocator=glibc")
      glibc = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  // As the program's main does, before the first thread.
  const bool capped = !glibc && brenvik::set_up_allocator();
  benchmark::AddCustomContext(
      "allocator", capped ? "the program's: " + std::to_string(brenvik::MALLOC_ARENAS) + " arenas"
                          : "glibc's defaults (or the environment's)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The workers are detached and the interpreter still runs: leave without running
  // destructors under their feet, as the program does.
  std::fflush(stdout);
  std::_Exit(0);
}
