// One mixer row at speech-model sizes: a block of the real-size checkpoint (d_model
// 512, M = 1024) as a lone row (transforms spread over the pool) and as rows inside a
// pool job (transforms inline), plus synthetic blocks of other widths.
#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine/layers/mixer.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "tests/support/speech_checkpoint.h"

namespace {

// Builds mixer inputs, either synthetic ones from a fixed-seed generator or a bound checkpoint,
// and times the mixer on them. Block owns the arrays and permutations, while its dims and weights
// are raw pointers into those vectors, so they hold only as long as the vectors are neither
// resized nor destroyed. A copied Block would still point into the original. Each benchmark
// prepares its data and pool before the timing loop, so only the mixer calls and the hand-off to
// the pool are measured.
struct Block {
  std::vector<float> arrays[13];
  std::vector<int32_t> perm1, perm2;
  velmor::MixerDims dims;
  velmor::MixerWeights weights;

  Block(int32_t d, int32_t m, int32_t a, int32_t b) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    // Lengths in the order the weights take them below. For d = 384, m = 1024, a = b = 32 that is
    // five arrays of 1024, six of 32 * 32 = 1024, then 3072 and 8192.
    const size_t sizes[13] = {size_t(m),     size_t(m),     size_t(m),     size_t(m),
                              size_t(m),     size_t(a) * a, size_t(b) * b, size_t(a) * a,
                              size_t(b) * b, size_t(a) * a, size_t(b) * b, size_t(d) * 8,
                              size_t(8) * m};
    for (int k = 0; k < 13; ++k) {
      arrays[k].resize(sizes[k]);
      for (float &v : arrays[k]) v = u(rng);
    }
    perm1.resize(m);
    std::iota(perm1.begin(), perm1.end(), 0);
    perm2 = perm1;
    // Both permutations start as the identity and are shuffled in turn from the same generator, so
    // they differ from each other yet repeat from run to run.
    std::shuffle(perm1.begin(), perm1.end(), rng);
    std::shuffle(perm2.begin(), perm2.end(), rng);
    // The pointers are taken last, once every vector has its final size, since a later resize
    // could move the storage.
    dims = {d, m, a, b, perm1.data(), perm2.data()};
    weights = {arrays[0].data(), arrays[1].data(), arrays[2].data(),  arrays[3].data(),
               arrays[4].data(), arrays[5].data(), arrays[6].data(),  arrays[7].data(),
               arrays[8].data(), arrays[9].data(), arrays[10].data(), arrays[11].data(),
               arrays[12].data()};
  }
};

void BM_MixerRow(benchmark::State &state) {
  const int32_t m = static_cast<int32_t>(state.range(0));
  // The factors must multiply to m: 512 gives 16 x 32, 1024 gives 32 x 32 and 2048 gives 32 x 64.
  const int32_t a = m == 512 ? 16 : 32, b = m / a;
  Block blk(384, m, a, b);
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, static_cast<int32_t>(state.range(1)));
  std::vector<float> x(384, 0.1f), y(384);
  for (auto _ : state) {
    velmor::run_mixer_block(pool, blk.dims, x.data(), blk.weights, y.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_MixerRow)->Args({1024, 1})->Args({1024, 4})->Args({512, 4})->Args({2048, 4});

void BM_RealModelMixerRow(benchmark::State &state) {
  const auto image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  auto model = std::make_unique<velmor::EngineModel>();
  velmor::init_speech_model(*model);
  if (!velmor::bind_speech_model(*model, image.data(), image.size())) {
    state.SkipWithError("the real-size checkpoint did not bind");
    return;
  }
  // The row width is known only after binding, so the buffers are sized here.
  const int32_t d = static_cast<int32_t>(model->d_model);
  std::vector<float> x(d, 0.1f), y(d);
  const velmor::MixerWeights &w = model->decoder_layers[0].mixer;
  for (auto _ : state) {
    velmor::run_mixer_block(*model, model->pool, x.data(), w, y.data());
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_RealModelMixerRow);

void BM_MixerRowsInPoolJob(benchmark::State &state) {
  Block blk(384, 1024, 32, 32);
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, 4);
  const int32_t rows = 64;
  std::vector<float> x(size_t(rows) * 384, 0.1f), y(x.size());
  for (auto _ : state) {
    // Each index range writes only its own 384-float slices of y, so the threads share the weights
    // but no output.
    velmor::parallel_for(pool, rows, [&](int32_t begin, int32_t end) {
      for (int32_t r = begin; r < end; ++r)
        velmor::run_mixer_block(pool, blk.dims, x.data() + r * 384, blk.weights,
                                y.data() + r * 384);
    });
    benchmark::DoNotOptimize(y.data());
  }
  // Counts 64 items per iteration, which makes the reported rate rows per second.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_MixerRowsInPoolJob);

}  // namespace

namespace {

void BM_KronTransform(benchmark::State &state) {
  const int32_t a = static_cast<int32_t>(state.range(0)), b = static_cast<int32_t>(state.range(1));
  std::vector<float> v(a * b, 0.5f), A(a * a, 0.25f), B(b * b, 0.125f), tmp(a * b), out(a * b);
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, 1);
  // Both widths equal a * b and the permutations are null, because the transform is called
  // directly here and not through a whole block.
  const velmor::MixerDims dims{a * b, a * b, a, b, nullptr, nullptr};
  for (auto _ : state) {
    velmor::mixer_transform(pool, dims, v.data(), A.data(), B.data(), tmp.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KronTransform)->Args({32, 32})->Args({16, 32})->Args({32, 64});

}  // namespace
