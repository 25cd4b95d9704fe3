// whisper.cpp, the Arabic path, on random-weight models of real shapes written by the
// tests' model writer:
//   - the encoder on 30 s and one decoder step at the base shape (512 state, 8 heads,
//     6 + 6 layers), f16 and q8_0, and at the large-v3-turbo shape (q5_0, the
//     catalogue's form) on 2, 4, 6 and 8 threads;
//   - one whole Arabic pass through the program's own bridge (its parameters; its thread
//     count is the number of processors it may use) on 5 s of audio at 1, 2, 4 and 8
//     threads, base shape q8_0;
//   - the live stream's pass over a 20 s buffer with the large-v3-turbo shape (q5_0, the
//     catalogue's form), against the 2 s of audio between two passes;
//   - the large-v3-turbo encoder while the "translate" worker translates without a pause
//     through the real CTranslate2, in the same process (on its own copy of the OpenMP
//     runtime), on the tests' language packs (BRENVIK_BENCH_PACKS, by default those of
//     the build's tests): hand-set tiny models, so each translation costs little, but
//     CTranslate2's OpenMP team starts and waits all along.
// Each case runs on as many processors as it has threads, the first ones this process
// may use (so `taskset` chooses them), from a thread of its own: ggml's and OpenBLAS's
// OpenMP workers are made once for the thread that starts them and keep its processors.
// The CPU features ggml's code uses are in the context at the head of the output
// ("whisper_cpu"), with the kind of build.
// The programs' short OpenMP spin (pipeline/speech/whisper_context.cpp) holds here too;
// GOMP_SPINCOUNT=300000 in the environment gives the runtime's own default.
// The writer's models end their text after a few tokens, so a whole pass decodes far
// less than a trained model would: its figure is mostly the encoder's.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/processors.h"
#include "pipeline/speech/whisper_context.h"
#include "pipeline/translate/translate_worker.h"
#include "platform/python/python_runtime.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/whisper_model.h"

namespace {

using brenvik::testing::WhisperModelShape;

enum Model { BASE_F16, BASE_Q8_0, TURBO_Q5_0 };

const char *model_name(int64_t m) {
  switch (m) {
    case BASE_F16:
      return "base_f16";
    case BASE_Q8_0:
      return "base_q8_0";
    default:
      return "large_v3_turbo_q5_0";
  }
}

WhisperModelShape shape_of(Model m) {
  if (m == TURBO_Q5_0) return brenvik::testing::large_v3_turbo_shape();
  return brenvik::testing::base_whisper_shape(m == BASE_F16 ? 1 : 7);
}

// Written once per process, on first use.
const std::filesystem::path &model_path(Model m) {
  static brenvik::testing::TempDir dir;
  static std::map<Model, std::filesystem::path> written;
  auto it = written.find(m);
  if (it == written.end()) {
    const auto path = dir / (std::string(model_name(m)) + ".bin");
    brenvik::testing::write_file(path, brenvik::testing::make_whisper_model(shape_of(m)));
    it = written.emplace(m, path).first;
  }
  return it->second;
}

void discard_log(enum ggml_log_level, const char *, void *) {}

// The library's own context, for the encoder and decoder alone; kept for the process.
whisper_context *library_context(Model m) {
  static std::map<Model, whisper_context *> loaded;
  auto it = loaded.find(m);
  if (it == loaded.end()) {
    whisper_context_params params = whisper_context_default_params();
    params.flash_attn = false;  // as the program loads it
    it = loaded
             .emplace(m, whisper_init_from_file_with_params_no_state(model_path(m).c_str(), params))
             .first;
  }
  return it->second;
}

// The program's bridge, loaded once as the speech worker keeps it.
const brenvik::WhisperContext *bridge_context(Model m) {
  static std::map<Model, std::shared_ptr<brenvik::WhisperContext>> loaded;
  auto it = loaded.find(m);
  if (it == loaded.end()) {
    auto ctx = brenvik::WhisperContext::load(model_path(m));
    it = loaded.emplace(m, ctx ? *ctx : nullptr).first;
  }
  return it->second.get();
}

// Runs `body` on a new thread restricted to the first `n` processors this process may
// use, with the OpenMP workers it starts; skips the case when the process may use fewer.
template <class Body>
void on_processors(benchmark::State &state, int64_t n, Body body) {
  std::thread([&] {
    if (brenvik::bench::use_processors(0, static_cast<int>(n)))
      body();
    else
      state.SkipWithError("fewer processors than threads");
  }).join();
}

// Bursts of changing pitch with pauses: something for the encoder to hear.
std::vector<float> speechlike(double seconds) {
  const auto n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> audio(n, 0.0f);
  for (size_t i = 0; i < n; ++i)
    if ((i / 8000) % 2)
      audio[i] = 0.3f * std::sin(static_cast<float>(i) * (0.05f + 0.01f * float((i / 16000) % 5)));
  return audio;
}

const bool context_added = [] {
  whisper_log_set(discard_log, nullptr);
  ggml_log_set(discard_log, nullptr);
  benchmark::AddCustomContext("whisper_cpu", brenvik::whisper_system_info());
  benchmark::AddCustomContext("whisper_build", brenvik::whisper_build_kind());
  return true;
}();

// A state with the mel spectrogram of 30 s in it.
whisper_state *state_with_audio(benchmark::State &state, whisper_context *ctx, int threads) {
  if (!ctx) {
    state.SkipWithError("the model did not load");
    return nullptr;
  }
  whisper_state *ws = whisper_init_state(ctx);
  const auto audio = speechlike(30.0);
  if (!ws || whisper_pcm_to_mel_with_state(ctx, ws, audio.data(), int(audio.size()), threads)) {
    state.SkipWithError("no decoding state");
    if (ws) whisper_free_state(ws);
    return nullptr;
  }
  return ws;
}

// The encoder over one 30 s window, each iteration, on `threads` threads of as many
// processors.
void encode_30s(benchmark::State &state, Model model, int threads) {
  on_processors(state, threads, [&] {
    whisper_context *ctx = library_context(model);
    whisper_state *ws = state_with_audio(state, ctx, threads);
    if (!ws) return;
    for (auto _ : state)
      if (whisper_encode_with_state(ctx, ws, 0, threads) != 0) {
        state.SkipWithError("the encoder failed");
        break;
      }
    whisper_free_state(ws);
  });
}

// Args: model, threads.
void BM_WhisperEncoder30s(benchmark::State &state) {
  const auto threads = static_cast<int>(state.range(1));
  state.SetLabel(model_name(state.range(0)));
  encode_30s(state, static_cast<Model>(state.range(0)), threads);
}
BENCHMARK(BM_WhisperEncoder30s)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({{BASE_F16, BASE_Q8_0}, {1, 4}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Tens of seconds a pass.
BENCHMARK(BM_WhisperEncoder30s)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({{TURBO_Q5_0}, {2, 4, 6, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: threads.
void BM_WhisperEncoder30sBesideTranslation(benchmark::State &state) {
  const auto threads = static_cast<int>(state.range(0));
  state.SetLabel(model_name(TURBO_Q5_0));
  const char *packs = std::getenv("BRENVIK_BENCH_PACKS");
  const std::filesystem::path packs_dir = packs ? packs : BRENVIK_TEST_PACKS;
  if (!std::filesystem::exists(packs_dir / "de_en"))
    return state.SkipWithError(
        "no language packs: build translate_test_data or set BRENVIK_BENCH_PACKS");
  if (auto started = brenvik::start_python_runtime(); !started)
    return state.SkipWithError(started.error().chain().c_str());
  static auto translate = brenvik::start_translate_worker(packs_dir);
  if (!translate) return state.SkipWithError(translate.error().chain().c_str());
  auto translate_once = [] {
    auto reply = brenvik::send_translation_request(*translate, "hallo welt", "de", "en");
    return brenvik::wait_result(reply);
  };
  if (auto first = translate_once(); !first)
    return state.SkipWithError(first.error().chain().c_str());
  std::atomic<bool> done{false};
  std::atomic<int64_t> translations{0};
  std::thread translating([&] {
    while (!done.load() && translate_once()) ++translations;
  });
  encode_30s(state, TURBO_Q5_0, threads);
  done = true;
  translating.join();
  state.counters["translations"] =
      benchmark::Counter(double(translations.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhisperEncoder30sBesideTranslation)
    ->ArgName("threads")
    ->Arg(6)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One token after the four of the prompt, on the encoded 30 s. Args: model, threads.
void BM_WhisperDecoderStep(benchmark::State &state) {
  const auto threads = static_cast<int>(state.range(1));
  state.SetLabel(model_name(state.range(0)));
  on_processors(state, threads, [&] {
    whisper_context *ctx = library_context(static_cast<Model>(state.range(0)));
    whisper_state *ws = state_with_audio(state, ctx, threads);
    if (!ws) return;
    const whisper_token prompt[] = {whisper_token_sot(ctx),
                                    whisper_token_lang(ctx, whisper_lang_id("ar")),
                                    whisper_token_transcribe(ctx), whisper_token_not(ctx)};
    const whisper_token next = 1000;
    if (whisper_encode_with_state(ctx, ws, 0, threads) != 0 ||
        whisper_decode_with_state(ctx, ws, prompt, 4, 0, threads) != 0 ||
        whisper_decode_with_state(ctx, ws, &next, 1, 4, threads) != 0) {  // warmed up
      state.SkipWithError("the prompt failed");
    } else {
      for (auto _ : state)
        if (whisper_decode_with_state(ctx, ws, &next, 1, 4, threads) != 0) {
          state.SkipWithError("the decoder failed");
          break;
        }
    }
    whisper_free_state(ws);
  });
}
BENCHMARK(BM_WhisperDecoderStep)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({{BASE_F16, BASE_Q8_0}, {1, 4}})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Each case encodes once first (tens of seconds).
BENCHMARK(BM_WhisperDecoderStep)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({{TURBO_Q5_0}, {2, 6, 8}})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Seconds per pass, 0 when none ran.
double bridge_pass(benchmark::State &state, Model m, double seconds, int64_t threads) {
  state.SetLabel(model_name(m));
  size_t segments = 0;
  double total = 0.0;
  on_processors(state, threads, [&] {
    const brenvik::WhisperContext *ctx = bridge_context(m);
    const auto audio = speechlike(seconds);
    if (!ctx) return state.SkipWithError("the model did not load");
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto result = ctx->run(audio.data(), audio.size(), "ar");
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!result) {
        state.SkipWithError(result.error().chain().c_str());
        break;
      }
      segments = result->size();
    }
  });
  state.counters["segments"] = static_cast<double>(segments);
  return state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0.0;
}

// Args: threads.
void BM_WhisperArabicPass5s(benchmark::State &state) {
  bridge_pass(state, BASE_Q8_0, 5.0, state.range(0));
}
BENCHMARK(BM_WhisperArabicPass5s)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The pass keeps up with the speaker when it takes less than the 2 s of audio that
// arrive between two passes. Args: threads.
void BM_WhisperLivePass20s(benchmark::State &state) {
  const double pass = bridge_pass(state, TURBO_Q5_0, 20.0, state.range(0));
  state.counters["x_pass_interval"] = pass / 2.0;
}
BENCHMARK(BM_WhisperLivePass20s)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
