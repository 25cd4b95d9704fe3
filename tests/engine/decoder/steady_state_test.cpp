// A decode step's cache, attention and n-gram work allocates nothing once its buffers
// have grown: every kernel takes its rows from thread scratch or reserved buffers.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/matvec_multi.h"
#include "engine/compute/quantize.h"
#include "engine/decoder/ngram_memory.h"
#include "engine/format/checkpoint.h"
#include "engine/layers/attention.h"
#include "engine/layers/kv_store.h"
#include "engine/model/engine_model.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/decoder_fixture.h"
#include "tests/support/qelt_writer.h"

namespace velmor {
namespace {

using testing::random_floats;
using testing::thread_allocations;

// Runs two layers and two beams through full decode steps and compares the allocation count before
// and after 130 of them, for each kv_bits setting and kernel choice.
TEST(DecoderSteadyState, StepsAfterWarmUpAllocateNothing) {
  if (!testing::allocation_counting_available()) GTEST_SKIP() << "sanitizers keep their allocator";
  // The flag is global to the process, so it is put back at the end for the tests that follow.
  const bool saved = cpu_feature_flag;
  for (int32_t bits : {0, 3}) {
    for (bool fast : {false, true}) {
      // With nothing but the portable instruction set detected, the fast pass is skipped.
      if (fast && detect_cpu_isa() == CpuIsa::portable) continue;
      set_cpu_feature_flag(fast);
      EngineModel model;
      testing::configure_decoder_model(model, {.n_layers = 2,
                                               .n_heads = 4,
                                               .n_kv_heads = 2,
                                               .head_dim = 32,
                                               .v_head_dim = 32,
                                               .kv_bits = bits,
                                               .local_window = 16,
                                               .global_layer_mask = 1,
                                               .qkv_conv_taps = 3,
                                               .kv_global_capacity = 160,
                                               .kv_window = 16});
      KvCache cache;
      ASSERT_TRUE(reset_kv_cache(model, cache, 160));
      cache.beam_states.resize(2);
      // Moves the freshly reset state into beam 0. Each step then swaps it in, works on it and
      // swaps it out again.
      swap_kv_state(model, cache, cache.beam_states[0]);
      std::vector<float> key = random_floats(1, 32), value = random_floats(2, 32);
      std::vector<float> query = random_floats(3, 4 * 32), out(4 * 32);
      std::vector<int32_t> slots;
      // Room for 160 entries, the global capacity, so listing slots does not need to grow the
      // vector.
      slots.reserve(160);

      auto step = [&](int32_t p) {
        advance_kv_slots(model, cache, p);
        KvState &beam = cache.beam_states[0];
        // Storing and attending work on the current state, so beam 0 has to be swapped in first.
        // The same call later undoes it.
        swap_kv_state(model, cache, beam);
        cache.current_kv.token_history.push_back(p);
        for (int32_t l = 0; l < 2; ++l) {
          // Ring lengths are asked for per layer, so the same position can land in different slots
          // of the two layers.
          const int32_t slot = slot_of(p, layer_ring_length(model, l), 0);
          for (int32_t k = 0; k < 2; ++k)
            store_kv_entry(model, cache.layer_views[size_t(l)], k, slot, key.data(), value.data());
          // Listed after the stores so the current position can attend to itself.
          const int32_t n = list_kv_slots(model, cache, l, p, slots);
          attend(model, model.pool, cache.layer_views[size_t(l)], slots.data(), n, query.data(),
                 out.data(), 0.2f);
        }
        // The beam has to be back in beam_states[0] before cloning, since the clone reads from
        // there.
        swap_kv_state(model, cache, beam);
        clone_kv_state(model, cache, cache.beam_states[0], cache.beam_states[1], p + 1);
      };
      // 300 tokens are pushed in all, so 400 keeps history growth out of the count.
      cache.beam_states[0].token_history.reserve(400);
      cache.beam_states[1].token_history.reserve(400);
      // Warm-up past the first wrap of every ring: scratch and clone targets reach size.
      for (int32_t p = 0; p < 170; ++p) step(p);
      const int64_t before = thread_allocations();
      for (int32_t p = 170; p < 300; ++p) step(p);
      EXPECT_EQ(thread_allocations(), before) << "bits " << bits << " fast " << fast;
    }
  }
  set_cpu_feature_flag(saved);
}

// The same measurement for the n-gram path: lookup and gate at each position, with the two kernels
// they share measured separately in between.
TEST(DecoderSteadyState, NgramLookupsAndGatesAfterWarmUpAllocateNothing) {
  if (!testing::allocation_counting_available()) GTEST_SKIP() << "sanitizers keep their allocator";
  EngineModel model;
  testing::configure_decoder_model(model, {.n_layers = 1,
                                           .d_model = 128,
                                           .local_window = 32,
                                           .ngram_layer_count = 1,
                                           .kv_global_capacity = 160,
                                           .kv_window = 32});
  model.ngram_heads = 4;
  model.ngram_rows = 50;
  // 4 heads x 32 = 128 = d_model, so the gathered row is filled completely.
  model.ngram_row_width = 32;
  model.ngram_order_groups = 2;
  model.ngram_orders[0] = 2;
  model.ngram_orders[1] = 3;
  model.ngram_conv_taps = 3;
  model.ngram_conv_dilation = 2;
  testing::QeltWriter writer;
  // The table needs 4 x 50 = 200 rows, one run of 50 per head. The order of these three tensors
  // fixes the indices used below.
  writer.add_quantized_filled(4 * 50, 32, 4, 1);
  writer.add_quantized_filled(128, 128, 4, 2);
  writer.add_quantized_filled(128, 128, 4, 3);
  const std::vector<uint8_t> image = writer.build();
  ASSERT_TRUE(parse_checkpoint(model.view, image.data(), image.size()));
  model.ngram_memories.resize(1);
  NgramMemoryWeights &memory = model.ngram_memories[0];
  memory.table = &model.view.tensors[0];
  memory.key_proj = &model.view.tensors[1];
  memory.value_proj = &model.view.tensors[2];
  memory.taps = random_floats(4, 3 * 128);
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  // Covers the 200 tokens pushed below without regrowing.
  cache.current_kv.token_history.reserve(400);
  NgramWork work;
  std::vector<float> key, value, residual = random_floats(5, 128);
  // A copy that stays fixed while the residual changes, as the gate must read the layer input and
  // not its own output.
  const std::vector<float> layer_input = residual;
  auto step = [&](int32_t p) {
    advance_kv_slots(model, cache, p);
    // Tokens repeat every 17 steps, so the same n-grams come round again.
    cache.current_kv.token_history.push_back(p % 17);
    ASSERT_TRUE(lookup_ngram_memory(model, model, cache, work, 0, p, key, value));
    NgramGateContext gate{128, layer_input.data(), key.data(), value.data(), 0, residual.data()};
    ngram_memory_gate_rows(gate, 0, 1);
  };
  // 40 steps go past the window of 32 and the convolution's reach of 2 x 2 = 4 positions.
  for (int32_t p = 0; p < 40; ++p) step(p);
  // The shared row dequantisation and multi product keep their scratch per thread too.
  std::vector<float> row(128), k(128), v(128);
  // The output vectors are created before the mark so their own allocations are not counted.
  int64_t mark = thread_allocations();
  dequantize_row(code_levels(model), *memory.table, 0, row.data());
  EXPECT_EQ(thread_allocations() - mark, 0);
  // Quantises the input once for both projections. It sits between the two measurements and is not
  // counted; the value it returns is handed to the product.
  const int32_t groups = quantize_activation_row(compute_context(model), row.data(), 128, 4);
  const TensorView *matrices[2] = {memory.key_proj, memory.value_proj};
  float *outputs[2] = {k.data(), v.data()};
  // Taken again so that just the product is measured.
  mark = thread_allocations();
  matvec_quantized_multi(compute_context(model), matrices, outputs, 2, groups);
  EXPECT_EQ(thread_allocations() - mark, 0);
  const int64_t before = thread_allocations();
  // Positions 40 to 199 also run past the global capacity of 160.
  for (int32_t p = 40; p < 200; ++p) step(p);
  EXPECT_EQ(thread_allocations() - before, 0);
}

}  // namespace
}  // namespace velmor
