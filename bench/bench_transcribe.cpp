// The whole engine on the real-size synthetic checkpoint (random weights of a real
// model's size), at 1 and 4 threads:
//   - one 30 s recording, stage by stage (features, encoder, cross memory, decoder per
//     token, timing pass), each stage's milliseconds a counter, and the whole call
//     through the C interface with its real-time factor;
//   - a 10-minute recording through the C interface (windows of 30 s);
//   - one stream pass over buffers of 1 s to 30 s;
//   - what threads gain, in one run: the stream pass over 20 s, one five-hypothesis
//     decoder step and the encoder over 30 s at 1, 2 and 4 threads, taken in turn
//     within every iteration so that a change of load on a shared machine hits all
//     thread counts alike, with the 4-thread / 1-thread ratios as counters.
// Random weights rarely choose the end token, so the search tends to run to the context
// limit: the decoder figures are those of the longest passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/encoder.h"
#include "engine/audio/features.h"
#include "engine/decoder/cross_memory.h"
#include "engine/search/search_decoder.h"
#include "engine/engine_state.h"
#include "engine/search/beam_search.h"
#include "engine/search/phrase_trie.h"
#include "engine/search/search_model.h"
#include "engine/search/word_timing.h"
#include "engine/transcribe/search_adapter.h"
#include "engine/velmor.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Loads the checkpoint once and gives its model a pool of `threads`.
velmor::EngineModel &model_with_threads(int32_t threads) {
  static const bool loaded = [] {
    const std::vector<uint8_t> image =
        velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
    return velmor_load(image.data(), image.size()) == 0;
  }();
  if (!loaded) std::abort();
  velmor::EngineModel &model = *velmor::speech_model;
  if (model.pool.thread_count != threads) {
    velmor::stop_compute_pool(model.pool);
    velmor::start_compute_pool(model.pool, threads);
  }
  return model;
}

// Tone bursts of changing pitch with quiet between them: the speech gate opens.
std::vector<float> burst_audio(double seconds) {
  const auto n = static_cast<int64_t>(seconds * 16000.0);
  std::vector<float> audio(static_cast<size_t>(n), 0.0f);
  for (int64_t first = 4000, k = 0; first < n; first += 12800, ++k) {
    const int64_t end = std::min<int64_t>(first + 4800, n);
    const double hz = 300.0 + 170.0 * static_cast<double>(k % 7);
    for (int64_t i = first; i < end; ++i)
      audio[i] =
          static_cast<float>(0.25 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
  }
  return audio;
}

constexpr int kOutCap = 1 << 22;

// Args: threads.
void BM_Transcribe30sStages(benchmark::State &state) {
  velmor::EngineModel &model = model_with_threads(static_cast<int32_t>(state.range(0)));
  const std::vector<float> audio = burst_audio(30.0);
  const velmor::SearchVocabulary vocabulary = velmor::search_vocabulary_of(model);
  double features = 0, encoder = 0, cross = 0, decoder = 0, timing = 0, tokens = 0, steps = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    model.front_end.feature_frames = velmor::compute_features(model, model.pool, model.front_end,
                                                              audio.data(), int64_t(audio.size()));
    features += ms_since(t);
    t = Clock::now();
    const int32_t frames = velmor::encode_audio(model, model, model);
    encoder += ms_since(t);
    if (frames <= 0) {
      state.SkipWithError("encoder failed");
      break;
    }
    t = Clock::now();
    velmor::prepare_cross_memory(model, model, model, model.encoder_output.data(), frames);
    cross += ms_since(t);
    bool failed = false;
    const velmor::SearchDecoder adapter = velmor::search_decoder_of(model, failed);
    velmor::DecodeResult result;
    velmor::run_beam_search(result, vocabulary, adapter, velmor::phrase_trie, -1, false, frames,
                            Clock::now());
    decoder += result.decode_seconds * 1000.0;
    steps += result.token_count;
    tokens += static_cast<double>(result.tokens.size());
    t = Clock::now();
    benchmark::DoNotOptimize(
        velmor::word_timing_pass(vocabulary, adapter, result.tokens, result.language, frames));
    timing += ms_since(t);
    if (failed) state.SkipWithError("decoder failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["features_ms"] = features / n;
  state.counters["encoder_ms"] = encoder / n;
  state.counters["cross_ms"] = cross / n;
  state.counters["decoder_ms_per_step"] = steps > 0 ? decoder / steps : 0.0;
  state.counters["decoder_steps"] = steps / n;
  state.counters["tokens"] = tokens / n;
  state.counters["timing_ms"] = timing / n;
}
BENCHMARK(BM_Transcribe30sStages)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void transcribe_whole(benchmark::State &state, double seconds) {
  model_with_threads(static_cast<int32_t>(state.range(0)));
  const std::vector<float> audio = burst_audio(seconds);
  std::vector<char> out(kOutCap);
  for (auto _ : state) {
    const int rc = velmor_transcribe(audio.data(), static_cast<int>(audio.size()), nullptr, nullptr,
                                     1, out.data(), kOutCap);
    if (rc < 0) {
      state.SkipWithError(velmor_last_error());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["audio_s"] = seconds;
  // Seconds of computing per second of audio.
  state.counters["rtf"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: threads.
void BM_Transcribe30s(benchmark::State &state) { transcribe_whole(state, 30.0); }
BENCHMARK(BM_Transcribe30s)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Transcribe10min(benchmark::State &state) { transcribe_whole(state, 600.0); }
BENCHMARK(BM_Transcribe10min)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One stream pass over a buffer of `seconds`: each iteration starts a new stream and
// hands it the whole buffer in one call. Args: seconds, threads.
void BM_StreamPass(benchmark::State &state) {
  model_with_threads(static_cast<int32_t>(state.range(1)));
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<float> audio = burst_audio(seconds);
  std::vector<char> out(kOutCap);
  double pass_ms = 0;
  for (auto _ : state) {
    velmor_stream_transcribe_stop(out.data(), kOutCap);
    if (velmor_stream_transcribe_process(audio.data(), static_cast<int>(audio.size()), nullptr,
                                         nullptr, out.data(), kOutCap) < 0) {
      state.SkipWithError(velmor_last_error());
      break;
    }
    const std::string json = out.data();
    const size_t at = json.find("\"pass_ms\":");
    if (at != std::string::npos) pass_ms += std::stod(json.substr(at + 10));
  }
  velmor_stream_transcribe_stop(out.data(), kOutCap);
  state.counters["pass_ms"] = pass_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamPass)
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{1, 2, 5, 10, 20, 30}, {1, 4}})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- What threads gain ----

// Milliseconds of one stream pass over `audio`, from the pass_ms of its JSON; `jobs`
// receives the pool jobs the pass published.
double stream_pass_ms(velmor::EngineModel &model, const std::vector<float> &audio,
                      std::vector<char> &out, double &jobs, bool &failed) {
  velmor_stream_transcribe_stop(out.data(), kOutCap);
  const uint64_t jobs_before = model.pool.generation.load();
  if (velmor_stream_transcribe_process(audio.data(), static_cast<int>(audio.size()), nullptr,
                                       nullptr, out.data(), kOutCap) < 0) {
    failed = true;
    return 0.0;
  }
  jobs = static_cast<double>(model.pool.generation.load() - jobs_before);
  const std::string json = out.data();
  const size_t at = json.find("\"pass_ms\":");
  velmor_stream_transcribe_stop(out.data(), kOutCap);
  return at == std::string::npos ? 0.0 : std::stod(json.substr(at + 10));
}

// Milliseconds of one decoder step over five hypotheses at `threads`, the median of
// `steps` steps that all redo the same position after a 64-position history (a
// 750-frame cross memory of random rows). The history is built at one thread, which
// on a loaded machine takes a fraction of the time and gives the same bits.
// `jobs` receives the pool jobs one step published.
double decoder_step_ms(int32_t threads, int32_t steps, double &jobs, bool &failed) {
  constexpr int32_t kFrames = 750, kWarm = 64, kItems = 5;
  velmor::EngineModel &model = model_with_threads(1);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> encoder(size_t(kFrames) * model.d_model);
  for (float &v : encoder) v = normal(rng);
  if (!velmor::prepare_cross_memory(model, model, model, encoder.data(), kFrames)) {
    failed = true;
    return 0.0;
  }
  const velmor::SearchDecoder decoder = velmor::search_decoder_of(model, failed);
  decoder.reset_cache(int32_t(model.max_context));
  while (decoder.slot_count() < kItems) decoder.add_slot();
  decoder.swap_slot(0);
  for (int32_t s = 1; s < kItems; ++s) decoder.clone_slot(0, s, 0);
  std::vector<int32_t> slots(kItems), inputs(kItems);
  for (int32_t i = 0; i < kItems; ++i) slots[size_t(i)] = i;
  std::vector<float> logits;
  int32_t p = 0;
  auto step = [&] {
    for (int32_t i = 0; i < kItems; ++i) inputs[size_t(i)] = (p * 7 + i * 13) % 3000;
    decoder.step(slots, inputs, p, nullptr, logits);
  };
  for (; p < kWarm; ++p) step();
  model_with_threads(threads);
  std::vector<double> times;
  const uint64_t jobs_before = model.pool.generation.load();
  for (int32_t k = 0; k < steps; ++k) {
    const auto t = Clock::now();
    step();
    times.push_back(ms_since(t));
  }
  jobs = static_cast<double>(model.pool.generation.load() - jobs_before) / steps;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double encoder_ms(velmor::EngineModel &model, const std::vector<float> &audio, double &jobs) {
  model.front_end.feature_frames = velmor::compute_features(model, model.pool, model.front_end,
                                                            audio.data(), int64_t(audio.size()));
  const uint64_t jobs_before = model.pool.generation.load();
  const auto t = Clock::now();
  benchmark::DoNotOptimize(velmor::encode_audio(model, model, model));
  const double ms = ms_since(t);
  jobs = static_cast<double>(model.pool.generation.load() - jobs_before);
  return ms;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Medians over the iterations; every iteration measures each thread count once.
void BM_ThreadGain(benchmark::State &state) {
  constexpr int32_t kThreads[] = {1, 2, 4};
  const std::vector<float> stream_audio = burst_audio(20.0);
  const std::vector<float> encoder_audio = burst_audio(30.0);
  std::vector<char> out(kOutCap);
  std::vector<double> stream[3], step[3], encoder[3];
  // Pool jobs of each measure at 4 threads: on a loaded machine every one of them can
  // wait for a thread that lost its core.
  double stream_jobs = 0, step_jobs = 0, encoder_jobs = 0, jobs = 0;
  bool failed = false;
  for (auto _ : state) {
    for (size_t i = 0; i < 3; ++i) {
      stream[i].push_back(
          stream_pass_ms(model_with_threads(kThreads[i]), stream_audio, out, jobs, failed));
      if (kThreads[i] == 4) stream_jobs = jobs;
      step[i].push_back(decoder_step_ms(kThreads[i], 15, jobs, failed));
      if (kThreads[i] == 4) step_jobs = jobs;
      encoder[i].push_back(encoder_ms(model_with_threads(kThreads[i]), encoder_audio, jobs));
      if (kThreads[i] == 4) encoder_jobs = jobs;
    }
    if (failed) {
      state.SkipWithError("a pass failed");
      break;
    }
  }
  double s[3], d[3], e[3];
  for (size_t i = 0; i < 3; ++i) {
    s[i] = median_of(stream[i]);
    d[i] = median_of(step[i]);
    e[i] = median_of(encoder[i]);
    const std::string t = std::to_string(kThreads[i]) + "t";
    state.counters["stream20s_ms_" + t] = s[i];
    state.counters["step5_ms_" + t] = d[i];
    state.counters["encoder30s_ms_" + t] = e[i];
  }
  state.counters["stream20s_jobs"] = stream_jobs;
  state.counters["step5_jobs"] = step_jobs;
  state.counters["encoder30s_jobs"] = encoder_jobs;
  state.counters["stream_4t_over_1t"] = s[0] > 0 ? s[2] / s[0] : 0.0;
  state.counters["step_4t_over_1t"] = d[0] > 0 ? d[2] / d[0] : 0.0;
  state.counters["encoder_4t_over_1t"] = e[0] > 0 ? e[2] / e[0] : 0.0;
}
BENCHMARK(BM_ThreadGain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
