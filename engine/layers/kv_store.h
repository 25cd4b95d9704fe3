// Key/value stores of every attention: owning buffers for the encoder and the cross
// memories, and the decoder's per-beam caches, each beam's layers held in one
// anonymous mapping laid out as rings of slots.
//
// Rows are stored in one of two forms, fixed per model by `kv_bits`:
// - int8 (kv_bits 0): absmax int8 rows with one f32 scale; values also transposed by
//   slot (`value_columns`) so attention can weight many slots with one dot product;
// - coded (kv_bits 2..4): the row's normalised Walsh-Hadamard transform, its unit
//   direction as kv_bits-bit codebook indices and its L2 norm as the scale.
//
// The decoder cache's run-time state lives in a KvCache beside the model; the shape,
// code tables and ring plan are read from the model's tables.
#pragma once

#include <cstdint>
#include <vector>

namespace velmor {

struct DecoderTables;

// A non-owning window on one store (a buffer, or one decoder layer of an arena).
// Row r = slot x heads + head. Pointers of the other form are present but unused.
struct KvView {
  int8_t *key_i8 = nullptr;
  int8_t *value_i8 = nullptr;
  int8_t *value_columns = nullptr;  // component j of head h, slot s at (h*vd + j)*padded + s
  uint8_t *key_codes = nullptr;
  uint8_t *value_codes = nullptr;
  float *key_scales = nullptr;
  float *value_scales = nullptr;
  int32_t heads = 0;
  int32_t padded_positions = 0;  // row length of value_columns, a multiple of 16
  int32_t slots = 0;             // slots the store holds; writes beyond are refused
};

// Owning store over a fixed set of positions; the slot of position p is p.
struct KvBuffer {
  std::vector<int8_t> key_i8;
  std::vector<int8_t> value_i8;
  std::vector<int8_t> value_columns;
  std::vector<uint8_t> key_codes;
  std::vector<uint8_t> value_codes;
  std::vector<float> key_scales;
  std::vector<float> value_scales;
  int32_t heads = 0;
  int32_t positions = 0;
  int32_t padded_positions = 0;
};

struct KvArena {
  void *address = nullptr;
  uint64_t length = 0;
};

// An anonymous private read-write mapping of `length` bytes, zero-filled by the
// system; {null, 0} when the system refuses it or length is 0.
KvArena map_arena(uint64_t length);
// Releases the mapping if there is one and leaves {null, 0}.
void unmap_arena(KvArena &mapping);

// One beam's decoder cache. Move-only: a move hands over the mapping and both
// vectors and leaves the source empty.
struct KvState {
  KvArena arena;
  std::vector<int32_t> token_history;  // the beam's token at every position
  std::vector<float> qkv_history;      // per layer, earlier q/k/v rows of the short convolution
  int32_t history_position = 0;        // the position qkv_history is valid for

  KvState() = default;
  KvState(KvState &&other) noexcept;
  KvState &operator=(KvState &&other) noexcept;
  KvState(const KvState &) = delete;
  KvState &operator=(const KvState &) = delete;
  ~KvState();
};

// Byte offsets of one decoder layer's regions inside an arena.
struct KvLayerRegions {
  uint64_t key = 0;            // key_i8 or key_codes
  uint64_t value = 0;          // value_i8 or value_codes
  uint64_t value_columns = 0;  // int8 form only
  uint64_t key_scales = 0;
  uint64_t value_scales = 0;
};

// Run-time state of the decoder cache: capacity, slot tables shared by all beams,
// the arena layout and the addresses of its regions in current_kv's arena.
struct KvCache {
  int32_t kv_capacity = 0;            // min(requested context, kv_max_positions)
  int32_t sink_positions = 0;         // positions kept ahead of every ring
  std::vector<int32_t> global_slots;  // position held by each global-ring slot, -1 = free
  std::vector<int32_t> local_slots;   // the same for windowed layers; empty without a window
  std::vector<int32_t> layer_slots;
  std::vector<int32_t> layer_padded_slots;
  std::vector<KvLayerRegions> layer_regions;
  std::vector<KvView> layer_views;  // null pointers while current_kv holds no arena
  uint64_t ngram_cache_offset = 0;
  uint64_t ngram_scales_offset = 0;
  int8_t *ngram_cache = nullptr;
  float *ngram_cache_scales = nullptr;
  int32_t ngram_cache_rows = 0;
  uint64_t arena_length = 0;  // bytes of the current layout
  KvState current_kv;
  std::vector<KvState> beam_states;
};

// Largest arena one beam may map; a layout beyond it is refused.
inline constexpr uint64_t kKvArenaLimit = uint64_t{1} << 30;

// Slot of position p in a ring of length R behind `sinks` kept positions.
inline int32_t slot_of(int32_t p, int32_t ring, int32_t sinks) {
  if (p < sinks || ring <= 0) return p;
  return sinks + (p - sinks) % ring;
}

// A layer is windowed when the model has a window and its global-mask bit is clear.
bool layer_is_local(const DecoderTables &model, int32_t layer);
// Ring length of a layer: kv_window for windowed layers, kv_global_capacity otherwise.
int32_t layer_ring_length(const DecoderTables &model, int32_t layer);

// Sizes a buffer for `heads` x `positions` rows in the model's form; false when the
// sizes do not fit.
bool size_kv_buffer(const DecoderTables &model, KvBuffer &buffer, int32_t heads, int32_t positions);
KvView kv_buffer_view(KvBuffer &buffer);

// Stores one key row (head_dim) and value row (v_head_dim) at (slot, head). In the
// coded form both input rows are left Walsh-Hadamard transformed. False, storing
// nothing, when the view has no store there (no arena, slot or head out of range).
// Calls for different (slot, head) rows touch disjoint bytes.
bool store_kv_entry(const DecoderTables &model, const KvView &view, int32_t head, int32_t slot,
                    float *key, float *value);

// int8 absmax quantisation of n values (codes saturated, NaN as 0); returns the scale.
float quantize_row_i8(const float *x, int32_t n, int8_t *codes);

// Coded form: transforms `vector` (n a power of two) in place, writes n codes of
// kv_bits bits, returns the row's L2 norm.
float hadamard_quantize(const DecoderTables &model, float *vector, uint8_t *codes, int32_t n);
// The int8 levels of n packed codes.
void unpack_kv_codes(const DecoderTables &model, const uint8_t *codes, int8_t *out, int32_t n);
// The int8 level table of the model's code width.
const int8_t *kv_code_levels(const DecoderTables &model);

// Starts a decode on current_kv: capacity, arena, cleared slot tables and histories.
// False when the arena cannot be laid out or mapped; current_kv then holds none.
bool reset_kv_cache(const DecoderTables &model, KvCache &cache, int32_t requested);
// Lays out current_kv's arena for the capacity and derives every region address.
bool allocate_kv_arena(const DecoderTables &model, KvCache &cache);
// Exchanges current_kv with `state` and re-derives the region addresses.
void swap_kv_state(const DecoderTables &model, KvCache &cache, KvState &state);
// Makes destination a copy of source, copying only the slots of the first
// `positions` positions in the int8 form. False when source has no arena or the
// destination's mapping cannot be made.
bool clone_kv_state(const DecoderTables &model, KvCache &cache, KvState &source,
                    KvState &destination, int32_t positions);

// The step's ring update: position p takes its slot in each slot table.
void advance_kv_slots(const DecoderTables &model, KvCache &cache, int32_t p);
// Lists, oldest first, the slots that layer `layer` attends at position p; returns
// the count. `out` is resized (its capacity is kept between steps).
int32_t list_kv_slots(const DecoderTables &model, const KvCache &cache, int32_t layer, int32_t p,
                      std::vector<int32_t> &out);

}  // namespace velmor
