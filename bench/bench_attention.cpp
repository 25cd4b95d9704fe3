// Attention of one decoder row over an int8 store: the chunked int8 kernel against the
// per-head kernel, on one thread and on the model's pool.
#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/layers/attention.h"
#include "engine/layers/kv_store.h"
#include "engine/model/engine_model.h"
#include "tests/support/decoder_fixture.h"

namespace velmor {
namespace {

// Times attend() for one query row over a filled key/value buffer. Fixture builds a model of 8
// query heads over 2 key/value heads, stores a random key and value for each head at each
// position, and lists the slots in order. BM_Attend picks the kernel through the process-wide CPU
// feature flag, builds a Fixture from its arguments, runs the timed loop and puts the flag back
// for the next case.
struct Fixture {
  EngineModel model;
  KvBuffer buffer;
  KvView view;
  std::vector<int32_t> slots;
  std::vector<float> query, out;

  Fixture(int32_t positions, int32_t threads, int32_t kv_bits) {
    testing::configure_decoder_model(model, {.n_heads = 8,
                                             .n_kv_heads = 2,
                                             .head_dim = 64,
                                             .v_head_dim = 64,
                                             .kv_bits = kv_bits,
                                             .pool_threads = threads});
    size_kv_buffer(model, buffer, 2, positions);
    view = kv_buffer_view(buffer);
    for (int32_t s = 0; s < positions; ++s)
      for (int32_t k = 0; k < 2; ++k) {
        // Each slot and head gets its own seed: slot 3, head 1 takes 7 for the key and 7784 for
        // the value. At 1000 positions key seeds end at 1999, below the first value seed.
        std::vector<float> key = testing::random_floats(uint32_t(s * 2 + k), 64, 2.0f);
        std::vector<float> value = testing::random_floats(uint32_t(s * 2 + k + 7777), 64);
        store_kv_entry(model, view, k, s, key.data(), value.data());
      }
    slots.resize(size_t(positions));
    std::iota(slots.begin(), slots.end(), 0);
    query = testing::random_floats(99, 8 * 64, 2.0f);
    out.resize(8 * 64);
  }
};

// Arguments: positions, pool threads, fast path (1) or per-head kernel (0), kv bits.
void BM_Attend(benchmark::State &state) {
  const bool fast = state.range(2) != 0;
  // Checked before the flag is touched, so this early return has nothing to restore.
  if (fast && detect_cpu_isa() == CpuIsa::portable) {
    state.SkipWithError("no int8 fast path on this processor");
    return;
  }
  const bool saved = cpu_feature_flag;
  // Set before the fixture is built, so the entries are stored under the same setting as they are
  // read.
  set_cpu_feature_flag(fast);
  Fixture f(int32_t(state.range(0)), int32_t(state.range(1)), int32_t(state.range(3)));
  for (auto _ : state) {
    attend(f.model, f.model.pool, f.view, f.slots.data(), int32_t(f.slots.size()), f.query.data(),
           f.out.data(), 0.125f);
    benchmark::DoNotOptimize(f.out.data());
  }
  // Counts slots, not calls, so rates at 160 and 1000 positions can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  set_cpu_feature_flag(saved);
}

BENCHMARK(BM_Attend)
    ->ArgNames({"slots", "threads", "fast", "bits"})
    ->Args({160, 1, 1, 0})
    ->Args({160, 1, 0, 0})
    ->Args({1000, 1, 1, 0})
    ->Args({1000, 1, 0, 0})
    ->Args({1000, 4, 1, 0})
    ->Args({1000, 4, 0, 0})
    ->Args({1000, 4, 0, 4})
    ->UseRealTime();

}  // namespace
}  // namespace velmor
