/*
 * Exercises the storage behind a decoder's key/value cache: the arena layout, the int8 and
 * bit-packed row formats, the mapping of positions to ring slots, and the resetting, swapping and
 * cloning of whole states. Most cases configure a small EngineModel, let reset_kv_cache plan and
 * map one arena, write rows through per-layer views, then compare raw bytes or slot lists with
 * values worked out by hand or by a plain scalar reference. Layer views point into whichever arena
 * is current, so a state has to be swapped in before it can be written through the cache, and
 * swapped out again before it is used as a beam. Format tests skip the cache and use a standalone
 * KvBuffer, whose view goes through the same store_kv_entry.
 */
#include "engine/layers/kv_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/model/engine_model.h"
#include "tests/support/decoder_fixture.h"

namespace velmor {
namespace {

using testing::configure_decoder_model;
using testing::DecoderShape;
using testing::random_floats;

// Stores a distinct row at position p of every layer, as a decoder step would.
void store_position(const EngineModel &model, KvCache &cache, int32_t p) {
  // store_kv_entry is given a slot but no position, so the table saying which position owns a slot
  // has to be updated here. Without this step list_kv_slots would not recognise the new rows.
  advance_kv_slots(model, cache, p);
  const int32_t hd = int32_t(model.head_dim), vd = int32_t(model.v_head_dim);
  for (int32_t l = 0; l < int32_t(model.n_layers); ++l) {
    // Ring lengths differ per layer, so one position can land in different slots: with a ring of
    // 64, position 99 goes to slot 35, while a ring of 160 keeps it in slot 99.
    const int32_t slot = slot_of(p, layer_ring_length(model, l), cache.sink_positions);
    for (int32_t k = 0; k < int32_t(model.n_kv_heads); ++k) {
      // Seeds stay distinct while there are fewer than 7 heads and l * 7 + k stays below 131. The
      // value offset 99991 exceeds the largest key seed used here, about 160 * 131 = 20960, so
      // keys and values do not share a seed.
      std::vector<float> key = random_floats(uint32_t(p * 131 + l * 7 + k), size_t(hd));
      std::vector<float> value = random_floats(uint32_t(p * 131 + l * 7 + k + 99991), size_t(vd));
      // A failed ASSERT returns from this helper alone; the calling test carries on with the
      // position partly stored.
      ASSERT_TRUE(
          store_kv_entry(model, cache.layer_views[size_t(l)], k, slot, key.data(), value.data()));
    }
  }
}

// Both ends are included, so range(1, 159) has 159 entries; a last below first gives an empty
// list.
std::vector<int32_t> range(int32_t first, int32_t last) {
  std::vector<int32_t> out;
  for (int32_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The offsets follow from 100 slots, 2 heads and 64 components. Keys and values take 100 * 2 * 64
// = 12800 bytes apiece, while the transposed values use the padded slot count, 128 * 2 * 64 =
// 16384 bytes, which puts the key scales at 25600 + 16384 = 41984.
TEST(KvStore, ArenaLayoutPlacesRegionsOn64ByteBoundaries) {
  EngineModel model;
  configure_decoder_model(
      model,
      {.n_layers = 2, .n_kv_heads = 2, .head_dim = 64, .v_head_dim = 64, .ngram_layer_count = 1});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 100));
  const KvLayerRegions &r0 = cache.layer_regions[0];
  EXPECT_EQ(cache.layer_slots[0], 100);
  EXPECT_EQ(cache.layer_padded_slots[0], 128);
  EXPECT_EQ(r0.key, 0u);
  EXPECT_EQ(r0.value, 12800u);
  EXPECT_EQ(r0.value_columns, 25600u);
  EXPECT_EQ(r0.key_scales, 41984u);
  // Scales take 100 * 2 * 4 = 800 bytes, ending at 42784, which rounds up to 42816. The same step
  // after the value scales takes 43616 to 43648, where layer 1 begins.
  EXPECT_EQ(r0.value_scales, 42816u);
  EXPECT_EQ(cache.layer_regions[1].key, 43648u);
  // n-gram rows after the last layer: 100 rows of d bytes, then d/32 scales per row.
  const uint64_t layer_end = 43648u + 43616u;
  // Layer 1 ends at 87264, which is not a multiple of 64, so the n-gram rows start at 87296.
  EXPECT_EQ(cache.ngram_cache_offset, (layer_end + 63) / 64 * 64);
  EXPECT_EQ(cache.ngram_cache_rows, 100);
  EXPECT_EQ(cache.ngram_scales_offset, cache.ngram_cache_offset + 6400);
  // The arena ends right after the last scale, without rounding up to another boundary.
  EXPECT_EQ(cache.arena_length, cache.ngram_scales_offset + 100 * 2 * 4);
  EXPECT_EQ(cache.current_kv.arena.length, cache.arena_length);
  // Views hold absolute addresses, the arena base plus the region offset, so they are valid for
  // one particular mapping.
  EXPECT_EQ(cache.layer_views[1].key_i8,
            static_cast<int8_t *>(cache.current_kv.arena.address) + 43648);
}

TEST(KvStore, Int8RowsKeepScalesAndTransposedValues) {
  EngineModel model;
  configure_decoder_model(model, {.n_kv_heads = 2, .head_dim = 16, .v_head_dim = 16});
  KvBuffer buffer;
  // The arguments are heads, then positions. The 20 positions are padded to 32 for the transposed
  // copy, giving each component of each head a run of 32 bytes.
  ASSERT_TRUE(size_kv_buffer(model, buffer, 2, 20));
  EXPECT_EQ(buffer.padded_positions, 32);
  EXPECT_EQ(buffer.value_columns.size(), 16u * 2 * 32);
  KvView view = kv_buffer_view(buffer);

  std::vector<float> key = random_floats(1, 16, 3.0f);
  key[5] = -4.0f;  // the absmax element maps to -127
  std::vector<float> value = random_floats(2, 16, 0.5f);
  value[3] = NAN;  // a non-finite component stores as 0 instead of undefined
  ASSERT_TRUE(store_kv_entry(model, view, 1, 7, key.data(), value.data()));
  // Rows are ordered by slot, then head: slot 7, head 1 of 2 is row 15, so its component 5 sits at
  // byte 15 * 16 + 5 = 245.
  const size_t r = 7 * 2 + 1;
  // The scale is the largest magnitude divided by 127, so -4 divided by it gives exactly the code
  // -127.
  EXPECT_FLOAT_EQ(buffer.key_scales[r], 4.0f * 0.007874016f);
  EXPECT_EQ(buffer.key_i8[r * 16 + 5], -127);
  for (int j = 0; j < 16; ++j) {
    const float expected = std::round(key[size_t(j)] / buffer.key_scales[r]);
    // The tolerance of one code allows for a division here landing on the other side of a rounding
    // boundary than a multiplication by the reciprocal.
    EXPECT_NEAR(buffer.key_i8[r * 16 + size_t(j)], expected, 1.0f) << j;
    // The transposed copy is indexed by head and component first, then slot. For j = 3 that is (16
    // + 3) * 32 + 7 = 615, and it must hold the same code as the row copy.
    EXPECT_EQ(buffer.value_columns[size_t(1 * 16 + j) * 32 + 7],
              buffer.value_i8[r * 16 + size_t(j)]);
  }
  EXPECT_EQ(buffer.value_i8[r * 16 + 3], 0);

  // An all-zero row takes scale 1 and zero codes.
  std::vector<float> zeros(16, 0.0f);
  // Dividing by a maximum of 0 would leave no usable reciprocal; a scale of 1 keeps the row well
  // defined and decodes it back to zeros.
  ASSERT_TRUE(store_kv_entry(model, view, 0, 0, zeros.data(), zeros.data()));
  EXPECT_EQ(buffer.key_scales[0], 1.0f);
  EXPECT_EQ(buffer.value_scales[0], 1.0f);

  // Writes outside the store are refused, not performed.
  EXPECT_FALSE(store_kv_entry(model, view, 2, 0, key.data(), value.data()));
  // Slot 20 lies inside the padding up to 32 but is still refused, because the limit is the number
  // of real positions. Likewise head 2 at slot 0 would alias the row of head 0 at slot 1, so the
  // head needs its own bound.
  EXPECT_FALSE(store_kv_entry(model, view, 0, 20, key.data(), value.data()));
  EXPECT_FALSE(store_kv_entry(model, view, -1, 0, key.data(), value.data()));
}

// Compares a long row with std::round, which sends ties away from zero, then probes the exact ties
// where other rounding methods give a different answer.
TEST(KvStore, Int8CodesRoundHalfAwayAndSaturate) {
  std::vector<float> x = random_floats(77, 4096, 5.0f);
  x[0] = 5.0f;  // fixes the scale
  std::vector<int8_t> codes(x.size());
  const float scale = quantize_row_i8(x.data(), int32_t(x.size()), codes.data());
  const float inverse = 1.0f / scale;
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(codes[i], int8_t(std::clamp(std::round(x[i] * inverse), -128.0f, 127.0f))) << i;
  // A row with maximum 127 has scale exactly 1, so its halves are exact ties.
  const float halves[5] = {2.5f, -2.5f, 0.5f, -0.49999997f, 126.5f};
  // Rounding ties to even would turn 2.5 into 2. Adding half and truncating would turn -0.49999997
  // into -1, because the float sum rounds to -1.0; the correct code is 0.
  const int8_t rounded[5] = {3, -3, 1, 0, 127};
  for (int i = 0; i < 5; ++i) {
    std::vector<float> row = {halves[i], 127.0f};
    int8_t out[2];
    EXPECT_EQ(quantize_row_i8(row.data(), 2, out), 1.0f);
    EXPECT_EQ(out[0], rounded[i]) << halves[i];
  }
}

// Packs codes as a plain bit string, least significant bit first.
std::vector<uint8_t> reference_pack(const std::vector<uint32_t> &codes, int bits) {
  // The byte count rounds down, so codes.size() * bits must be a multiple of 8; 16 codes of 3 bits
  // fill 6 bytes. Codes may straddle bytes: the 3-bit codes 5 and 2 give 0x15 in the low bits, and
  // the third code takes bits 6 to 8.
  std::vector<uint8_t> bytes(codes.size() * size_t(bits) / 8, 0);
  size_t bit = 0;
  for (uint32_t code : codes)
    for (int b = 0; b < bits; ++b, ++bit)
      if ((code >> b) & 1u) bytes[bit / 8] |= uint8_t(1u << (bit % 8));
  return bytes;
}

// The parameter is the number of bits per stored code.
class CodedRows : public ::testing::TestWithParam<int> {};

// Rebuilds the quantizer's result step by step in scalar code and requires identical packed bytes,
// then checks unpacking and the all-zero row, for three row lengths at every width.
TEST_P(CodedRows, PackingAndLevelsMatchScalarReference) {
  const int bits = GetParam();
  for (int n : {16, 64, 256}) {
    EngineModel model;
    configure_decoder_model(model,
                            {.head_dim = uint32_t(n), .v_head_dim = uint32_t(n), .kv_bits = bits});
    std::vector<float> row = random_floats(uint32_t(n + bits), size_t(n), 2.0f);

    // Reference: plain transform, normalisation, threshold search per component.
    std::vector<float> x = row;
    fwht(x.data(), n);
    float squares = 0.0f;
    for (float &v : x) {
      // Scaling by 1 / sqrt(n) makes the transform preserve length, so the norm taken afterwards
      // is also the norm of the original row.
      v *= 1.0f / std::sqrt(float(n));
      squares += v * v;
    }
    std::vector<uint32_t> expected_codes;
    for (float v : x) {
      const float unit = v * (1.0f / std::sqrt(squares));
      // With b bits there are 2^b levels but 2^b - 1 thresholds, so a component above them all
      // keeps the top code. For 2 bits, j runs over 0 to 2 and the default is 3. A component equal
      // to a threshold takes the lower code.
      uint32_t code = (1u << bits) - 1;
      for (uint32_t j = 0; j + 1 < (1u << bits); ++j)
        if (unit <= model.kv_thresholds[j]) {
          code = j;
          break;
        }
      expected_codes.push_back(code);
    }

    // Starting from all ones exposes any bit the packer fails to clear.
    std::vector<uint8_t> codes(size_t(n) * size_t(bits) / 8, 0xFF);
    const float norm = hadamard_quantize(model, row.data(), codes.data(), n);
    EXPECT_FLOAT_EQ(norm, std::sqrt(squares));
    EXPECT_EQ(codes, reference_pack(expected_codes, bits)) << "n " << n;
    // hadamard_quantize works in place, so the input row must now hold the scaled transform,
    // before division by the norm.
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(row[size_t(i)], x[size_t(i)]);

    std::vector<int8_t> levels(static_cast<size_t>(n));
    // Unpacking yields the int8 level of each code rather than the code itself; the codebooks are
    // indexed from 2 bits, hence bits - 2.
    unpack_kv_codes(model, codes.data(), levels.data(), n);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(levels[size_t(i)], model.codebook_i8[bits - 2][expected_codes[size_t(i)]]);

    // An all-zero row: scale 0, every code the first level at or above 0.
    std::vector<float> zeros(size_t(n), 0.0f);
    // The scalar search above cannot serve as reference here: 0 times the reciprocal of a zero
    // norm is NaN, which fails every comparison and would select the top code.
    const float zero_norm = hadamard_quantize(model, zeros.data(), codes.data(), n);
    EXPECT_EQ(zero_norm, 0.0f);
    uint32_t first_nonnegative = 0;
    while (model.kv_thresholds[first_nonnegative] < 0.0f) ++first_nonnegative;
    EXPECT_EQ(codes, reference_pack(std::vector<uint32_t>(size_t(n), first_nonnegative), bits));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, CodedRows, ::testing::Values(2, 3, 4));

// Key and value widths differ on purpose, so a mixed-up stride shows: a key row takes 32 * 3 / 8 =
// 12 bytes and a value row 16 * 3 / 8 = 6.
TEST(KvStore, CodedStoreWritesCodesAndNorms) {
  EngineModel model;
  configure_decoder_model(model, {.n_kv_heads = 2, .head_dim = 32, .v_head_dim = 16, .kv_bits = 3});
  KvBuffer buffer;
  ASSERT_TRUE(size_kv_buffer(model, buffer, 2, 5));
  EXPECT_EQ(buffer.key_codes.size(), 2u * 5 * 32 * 3 / 8);
  EXPECT_EQ(buffer.value_codes.size(), 2u * 5 * 16 * 3 / 8);
  EXPECT_TRUE(buffer.key_i8.empty());
  std::vector<float> key = random_floats(5, 32), value = random_floats(6, 16);
  // hadamard_quantize overwrites its input, so the expected codes are made from copies and the
  // originals stay intact for the store.
  std::vector<float> key_copy = key, value_copy = value;
  std::vector<uint8_t> key_codes(12), value_codes(6);
  const float key_norm = hadamard_quantize(model, key_copy.data(), key_codes.data(), 32);
  const float value_norm = hadamard_quantize(model, value_copy.data(), value_codes.data(), 16);
  KvView view = kv_buffer_view(buffer);
  ASSERT_TRUE(store_kv_entry(model, view, 1, 3, key.data(), value.data()));
  // Slot 3, head 1 is row 7, so its codes begin at byte 84 for keys and byte 42 for values.
  const size_t r = 3 * 2 + 1;
  EXPECT_EQ(buffer.key_scales[r], key_norm);
  EXPECT_EQ(buffer.value_scales[r], value_norm);
  EXPECT_EQ(0, std::memcmp(buffer.key_codes.data() + r * 12, key_codes.data(), 12));
  EXPECT_EQ(0, std::memcmp(buffer.value_codes.data() + r * 6, value_codes.data(), 6));
  EXPECT_EQ(key, key_copy);  // the caller's row is left transformed
}

TEST(KvStore, RingWrapsAndListsOldestFirst) {
  EngineModel model;
  configure_decoder_model(model, {.n_layers = 1,
                                  .n_kv_heads = 1,
                                  .head_dim = 16,
                                  .v_head_dim = 16,
                                  .kv_global_capacity = 160});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 1000));
  EXPECT_EQ(cache.kv_capacity, 160);  // capped at kv_max_positions
  std::vector<int32_t> slots;
  // This stores 161 positions in 160 slots, so position 160 replaces position 0 in slot 0 and the
  // oldest surviving entry is position 1 in slot 1.
  for (int32_t p = 0; p <= 160; ++p) store_position(model, cache, p);
  EXPECT_EQ(cache.global_slots[0], 160);
  EXPECT_EQ(cache.global_slots[1], 1);
  std::vector<int32_t> expected = range(1, 159);
  expected.push_back(0);
  EXPECT_EQ(list_kv_slots(model, cache, 0, 160, slots), 160);
  EXPECT_EQ(slots, expected);

  // Slot 0 now holds position 160, so a list for position 0 finds nothing.
  EXPECT_EQ(list_kv_slots(model, cache, 0, 0, slots), 0);

  // A slot whose entry is free or holds another position is skipped.
  cache.global_slots[5] = -1;
  // Slot 6 should hold position 6; the mismatched 3 makes the entry stale, so with the free slot 5
  // the list drops from 160 to 158.
  cache.global_slots[6] = 3;
  // The output vector is replaced, not appended to, as the size checked next shows.
  list_kv_slots(model, cache, 0, 160, slots);
  EXPECT_EQ(slots.size(), 158u);
  for (int32_t s : slots) EXPECT_TRUE(s != 5 && s != 6);
}

TEST(KvStore, WindowedLayersAttendOnlyTheirWindow) {
  // Layer 0 global (mask bit set), layer 1 windowed to 64 positions.
  EngineModel model;
  configure_decoder_model(model, {.n_layers = 2,
                                  .n_kv_heads = 1,
                                  .head_dim = 16,
                                  .v_head_dim = 16,
                                  .local_window = 64,
                                  .global_layer_mask = 1,
                                  .ngram_layer_count = 1,
                                  .kv_global_capacity = 160,
                                  .kv_window = 64});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 100000));
  EXPECT_EQ(cache.kv_capacity, 160);
  EXPECT_EQ(cache.layer_slots[0], 160);
  EXPECT_EQ(cache.layer_slots[1], 64);
  EXPECT_EQ(cache.ngram_cache_rows, 64);
  // The position table for windowed layers has one entry per slot of the full capacity, although
  // their ring uses just 64 of them.
  EXPECT_EQ(cache.local_slots.size(), 160u);
  std::vector<int32_t> slots;
  for (int32_t p = 0; p < 100; ++p) {
    store_position(model, cache, p);
    if (p < 70) {
      list_kv_slots(model, cache, 1, p, slots);
      // The list grows by one per step until position 63 fills the window, then stays at 64 while
      // old slots are reused.
      EXPECT_EQ(slots.size(), size_t(std::min(p + 1, 64)));
    }
  }
  EXPECT_EQ(list_kv_slots(model, cache, 0, 99, slots), 100);
  EXPECT_EQ(slots, range(0, 99));
  // Position 99 sits in slot 99 - 64 = 35, so the oldest attended position, 36, is in the slot
  // right after it.
  EXPECT_EQ(list_kv_slots(model, cache, 1, 99, slots), 64);
  // Positions 36..99: slots 36..63 then 0..35.
  std::vector<int32_t> expected = range(36, 63);
  for (int32_t s : range(0, 35)) expected.push_back(s);
  EXPECT_EQ(slots, expected);
}

// A reset forgets contents, marking slots free and clearing the token history, but keeps a mapping
// that is already long enough.
TEST(KvStore, SecondResetReusesTheMapping) {
  EngineModel model;
  configure_decoder_model(model, {});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  void *first = cache.current_kv.arena.address;
  store_position(model, cache, 0);
  cache.current_kv.token_history = {1, 2, 3};
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  EXPECT_EQ(cache.current_kv.arena.address, first);
  EXPECT_EQ(cache.global_slots[0], -1);
  EXPECT_TRUE(cache.current_kv.token_history.empty());
  // A smaller request keeps the longer mapping in place.
  ASSERT_TRUE(reset_kv_cache(model, cache, 50));
  EXPECT_EQ(cache.current_kv.arena.address, first);
  EXPECT_EQ(cache.kv_capacity, 50);
}

TEST(KvStore, HistoriesAreSizedForTheShortConvolution) {
  EngineModel model;
  configure_decoder_model(model, {.n_layers = 2,
                                  .n_heads = 4,
                                  .n_kv_heads = 2,
                                  .head_dim = 16,
                                  .v_head_dim = 32,
                                  .qkv_conv_taps = 3});
  KvCache cache;
  // A nonzero starting value makes the reset of the position visible.
  cache.current_kv.history_position = 9;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  // Three taps need the 2 previous steps. For each of 2 layers a step holds 4 * 16 query values
  // plus 2 * (16 + 32) key and value values, 160 in all, so the total is 640.
  EXPECT_EQ(cache.current_kv.qkv_history.size(), 2u * 2 * (4 * 16 + 2 * (16 + 32)));
  EXPECT_EQ(cache.current_kv.history_position, 0);
}

TEST(KvStore, SwapExchangesArenasAndRederivesAddresses) {
  EngineModel model;
  configure_decoder_model(model, {});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  cache.current_kv.token_history = {7};
  cache.beam_states.resize(1);
  // This reference points into the vector, so beam_states must not be resized while it is in use.
  KvState &beam = cache.beam_states[0];
  void *arena = cache.current_kv.arena.address;
  // The beam starts without an arena, so the swap leaves the cache with none. The views must be
  // derived again, or writes would still reach the arena now held by the beam.
  swap_kv_state(model, cache, beam);
  EXPECT_EQ(beam.arena.address, arena);
  EXPECT_EQ(beam.token_history, std::vector<int32_t>{7});
  EXPECT_EQ(cache.current_kv.arena.address, nullptr);
  // No arena current: nothing can be stored.
  std::vector<float> row(64, 1.0f), row2(64, 1.0f);
  EXPECT_EQ(cache.layer_views[0].key_i8, nullptr);
  EXPECT_FALSE(store_kv_entry(model, cache.layer_views[0], 0, 0, row.data(), row2.data()));
  swap_kv_state(model, cache, beam);
  EXPECT_EQ(cache.current_kv.arena.address, arena);
  // Layer 0's keys are at offset 0, so its key address equals the arena base.
  EXPECT_EQ(cache.layer_views[0].key_i8, static_cast<int8_t *>(arena));
  EXPECT_EQ(beam.arena.address, nullptr);
}

// Raw bytes of a beam's arena.
std::vector<uint8_t> arena_bytes(const KvState &state) {
  // The copy covers the full mapped length, unwritten slots included; a state without an arena
  // gives an empty vector.
  const auto *p = static_cast<const uint8_t *>(state.arena.address);
  return {p, p + state.arena.length};
}

// The last argument of clone_kv_state is the number of positions written. The test clones at 1
// position, again after the source has moved on, and finally at 40, when the 32-slot rings have
// wrapped.
TEST(KvStore, CloneCopiesOnlyWrittenSlotsUntilTheRingWraps) {
  EngineModel model;
  configure_decoder_model(model, {.n_layers = 2,
                                  .n_kv_heads = 2,
                                  .head_dim = 16,
                                  .v_head_dim = 16,
                                  .local_window = 32,
                                  .global_layer_mask = 1,
                                  .ngram_layer_count = 1,
                                  .kv_global_capacity = 160,
                                  .kv_window = 32});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  cache.beam_states.resize(3);
  // Writes through the cache's current n-gram pointers, so it must be called while the state being
  // filled is swapped in. The fill byte differs among the 32 rows of one window, which reveals a
  // row copied to the wrong place.
  auto fill_ngram = [&](int32_t p) {
    const int32_t row = slot_of(p, model.kv_local_capacity, 0);
    std::memset(cache.ngram_cache + size_t(row) * 64, 0x40 + p % 32, 64);
    cache.ngram_cache_scales[size_t(row) * 2] = float(p);
  };
  store_position(model, cache, 0);
  fill_ngram(0);
  cache.current_kv.token_history = {4};
  swap_kv_state(model, cache, cache.beam_states[0]);

  // n = 1: slot 0 of every layer is copied and nothing after it.
  KvState &source = cache.beam_states[0];
  ASSERT_TRUE(clone_kv_state(model, cache, source, cache.beam_states[1], 1));
  KvState &one = cache.beam_states[1];
  EXPECT_EQ(one.token_history, std::vector<int32_t>{4});
  // Comparing whole arenas works because the destination is newly mapped and both arenas are still
  // zero outside slot 0.
  EXPECT_EQ(arena_bytes(one), arena_bytes(source));

  // Write position 1 into the source; a clone at n = 1 must not carry it.
  swap_kv_state(model, cache, source);
  store_position(model, cache, 1);
  fill_ngram(1);
  swap_kv_state(model, cache, source);
  ASSERT_TRUE(clone_kv_state(model, cache, source, cache.beam_states[2], 1));
  const KvLayerRegions &r = cache.layer_regions[0];
  const auto *copy = static_cast<const int8_t *>(cache.beam_states[2].arena.address);
  const auto *from = static_cast<const int8_t *>(source.arena.address);
  EXPECT_EQ(0, std::memcmp(copy + r.key, from + r.key, 2 * 16));
  // Slot 0 covers 2 heads of 16 bytes, so position 1 would start at byte 32 and must still read as
  // zero.
  for (int i = 0; i < 2 * 16; ++i) EXPECT_EQ(copy[r.key + 2 * 16 + size_t(i)], 0);
  // In the transposed values neighbouring bytes belong to neighbouring slots, so a clone has to
  // copy a short prefix of every run; byte 1 is slot 1 and must stay clear.
  EXPECT_EQ(copy[r.value_columns + 1], 0);
  EXPECT_EQ(copy[r.value_columns], from[r.value_columns]);
  EXPECT_EQ(copy[cache.ngram_cache_offset + 64], 0);

  // After the windowed ring and the n-gram rows wrap, a clone into a recycled record
  // holding stale data reproduces the whole arena.
  swap_kv_state(model, cache, source);
  // Positions 32 to 39 overwrite slots 0 to 7 of the windowed ring and of the n-gram rows, while
  // the global layer, with 160 slots, has not wrapped.
  for (int32_t p = 2; p < 40; ++p) {
    store_position(model, cache, p);
    fill_ngram(p);
  }
  swap_kv_state(model, cache, source);
  std::memset(cache.beam_states[1].arena.address, 0x5A, cache.beam_states[1].arena.length);
  ASSERT_TRUE(clone_kv_state(model, cache, source, cache.beam_states[1], 40));
  const std::vector<uint8_t> a = arena_bytes(source), b = arena_bytes(cache.beam_states[1]);
  for (int32_t l = 0; l < 2; ++l) {
    const KvLayerRegions &lr = cache.layer_regions[size_t(l)];
    // Forty positions fill 40 slots of the global layer but all 32 of the windowed one.
    // Comparisons stop there, so they demand nothing of the bytes beyond.
    const uint64_t written = l == 0 ? 40 : 32;
    const uint64_t stride = uint64_t(cache.layer_padded_slots[size_t(l)]);
    EXPECT_EQ(0, std::memcmp(a.data() + lr.key, b.data() + lr.key, written * 2 * 16)) << l;
    EXPECT_EQ(0, std::memcmp(a.data() + lr.value_scales, b.data() + lr.value_scales, written * 8));
    // Runs are one padded slot count apart, so each of the 2 * 16 runs is compared over its
    // written part separately.
    for (uint64_t row = 0; row < 2 * 16; ++row)
      EXPECT_EQ(0, std::memcmp(a.data() + lr.value_columns + row * stride,
                               b.data() + lr.value_columns + row * stride, written));
  }
  EXPECT_EQ(0, std::memcmp(a.data() + cache.ngram_cache_offset, b.data() + cache.ngram_cache_offset,
                           32 * 64));
  EXPECT_EQ(0, std::memcmp(a.data() + cache.ngram_scales_offset,
                           b.data() + cache.ngram_scales_offset, 32 * 8));
  EXPECT_EQ(cache.beam_states[1].history_position, source.history_position);
}

TEST(KvStore, CodedCloneCopiesTheWholeArena) {
  EngineModel model;
  configure_decoder_model(model, {.n_kv_heads = 2, .head_dim = 16, .v_head_dim = 16, .kv_bits = 2});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  for (int32_t p = 0; p < 5; ++p) store_position(model, cache, p);
  KvState copy;
  // The count is 1 although 5 positions are stored, yet the arenas must match in full: with coded
  // rows the count does not limit the copy. The destination also starts without an arena, so the
  // clone has to map one.
  ASSERT_TRUE(clone_kv_state(model, cache, cache.current_kv, copy, 1));
  EXPECT_EQ(arena_bytes(copy), arena_bytes(cache.current_kv));
}

TEST(KvStore, RefusedMappingsAndOversizedPlansFailCleanly) {
  // The system refuses a mapping beyond the address space: no address, no length.
  KvArena huge = map_arena(uint64_t{1} << 62);
  EXPECT_EQ(huge.address, nullptr);
  EXPECT_EQ(huge.length, 0u);
  // Unmapping an arena that was never mapped must be harmless.
  unmap_arena(huge);
  EXPECT_EQ(map_arena(0).address, nullptr);

  EngineModel model;
  configure_decoder_model(model, {});
  KvCache cache;
  ASSERT_TRUE(reset_kv_cache(model, cache, 160));
  // A plan whose layout exceeds what one beam may map.
  model.n_kv_heads = 1u << 20;
  EXPECT_FALSE(reset_kv_cache(model, cache, 160));
  // A failed reset also gives up the earlier mapping, and the views and n-gram pointer become
  // null, so no stale address survives and later stores are refused.
  EXPECT_EQ(cache.current_kv.arena.address, nullptr);
  std::vector<float> row(64, 1.0f), row2(64, 1.0f);
  for (const KvView &view : cache.layer_views) {
    EXPECT_EQ(view.key_i8, nullptr);
    EXPECT_FALSE(store_kv_entry(model, view, 0, 0, row.data(), row2.data()));
  }
  EXPECT_EQ(cache.ngram_cache, nullptr);
  KvState copy;
  EXPECT_FALSE(clone_kv_state(model, cache, cache.current_kv, copy, 1));
  // Size products that overflow 64 bits are refused too.
  model.n_kv_heads = 0xFFFFFFFFu;
  model.head_dim = 0xFFFFFFFFu;
  // The two dimensions alone multiply to 2^64 - 2^33 + 1, which still fits in 64 bits; multiplying
  // by the slot count overflows. A wrapped product could look like a small, acceptable size, so it
  // has to be caught as the size is computed.
  EXPECT_FALSE(reset_kv_cache(model, cache, 160));
  KvBuffer buffer;
  EXPECT_FALSE(size_kv_buffer(model, buffer, 0x7FFFFFFF, 0x7FFFFFFF));

  // The model stays usable: a sane plan maps again.
  model.n_kv_heads = 2;
  model.head_dim = 64;
  EXPECT_TRUE(reset_kv_cache(model, cache, 160));
  EXPECT_NE(cache.layer_views[0].key_i8, nullptr);
}

TEST(KvStore, MovedStateLeavesItsSourceEmpty) {
  KvState a;
  a.arena = map_arena(4096);
  ASSERT_NE(a.arena.address, nullptr);
  a.token_history = {1, 2};
  a.qkv_history = {0.5f};
  KvState b(std::move(a));
  // The source gives up its address, so the mapping has a single owner after the move.
  EXPECT_EQ(a.arena.address, nullptr);
  EXPECT_TRUE(a.token_history.empty());
  EXPECT_TRUE(a.qkv_history.empty());
  EXPECT_EQ(b.token_history.size(), 2u);
  std::vector<KvState> states;
  states.push_back(std::move(b));
  for (int i = 0; i < 40; ++i) states.emplace_back();  // growth moves, never copies
  // The length has to survive every reallocation of the vector along with the state that owns the
  // mapping.
  EXPECT_EQ(states[0].arena.length, 4096u);
}

}  // namespace
}  // namespace velmor
