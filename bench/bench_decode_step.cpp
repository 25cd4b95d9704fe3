// One decoder step on the real-size synthetic checkpoint (d_model 512, 6 layers of 8
// heads, 4 streams, two n-gram memories, vocabulary 4000) over a 750-frame cross
// memory: 1 and 5 hypotheses at 1 and 4 pool threads, each step at a position in the
// middle of a decode so that the self-attention reads a realistic history.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/decoder/cross_memory.h"
#include "engine/decoder/decoder_step.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "engine/transcribe/search_adapter.h"
#include "tests/support/speech_checkpoint.h"

namespace {

constexpr int32_t kFrames = 750;
constexpr int32_t kWarmPositions = 64;

struct Model {
  std::unique_ptr<velmor::EngineModel> model = std::make_unique<velmor::EngineModel>();
  std::vector<uint8_t> image;
  bool ok = false;

  explicit Model(int32_t threads)
      : image(
            velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config())) {
    velmor::init_speech_model(*model);
    velmor::stop_compute_pool(model->pool);
    velmor::start_compute_pool(model->pool, threads);
    ok = velmor::bind_speech_model(*model, image.data(), image.size());
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> encoder(size_t(kFrames) * model->d_model);
    for (float &v : encoder) v = n(rng);
    ok = ok && velmor::prepare_cross_memory(*model, *model, *model, encoder.data(), kFrames);
  }
};

void BM_DecodeStep(benchmark::State &state) {
  const auto items = static_cast<int32_t>(state.range(0));
  Model m(static_cast<int32_t>(state.range(1)));
  if (!m.ok) {
    state.SkipWithError("the checkpoint did not bind");
    return;
  }
  bool failed = false;
  const velmor::SearchDecoder decoder = velmor::search_decoder_of(*m.model, failed);
  decoder.reset_cache(int32_t(m.model->max_context));
  while (decoder.slot_count() < items) decoder.add_slot();
  decoder.swap_slot(0);
  for (int32_t s = 1; s < items; ++s) decoder.clone_slot(0, s, 0);
  std::vector<int32_t> slots(static_cast<size_t>(items)), inputs(static_cast<size_t>(items));
  for (int32_t i = 0; i < items; ++i) slots[size_t(i)] = i;
  std::vector<float> logits;
  int32_t p = 0;
  auto step = [&] {
    for (int32_t i = 0; i < items; ++i) inputs[size_t(i)] = (p * 7 + i * 13) % 3000;
    decoder.step(slots, inputs, p, nullptr, logits);
  };
  for (; p < kWarmPositions; ++p) step();
  // Every timed step redoes position kWarmPositions (the adapter cuts each history
  // back to it), so each attends the same number of positions.
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(logits.data());
  }
  if (failed) state.SkipWithError("the decoder refused a step");
  state.counters["hypotheses"] = items;
}
BENCHMARK(BM_DecodeStep)
    ->ArgNames({"hypotheses", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({5, 1})
    ->Args({5, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
