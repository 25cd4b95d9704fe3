/*
 * Lays out, fills, copies and lists the decoder's key/value cache, whose rows are held as int8 or
 * as packed 2-, 3- or 4-bit codes with one float scale per row. A beam state owns one mapped
 * arena; compute_layout turns the model's sizes into region offsets kept in KvCache, and
 * derive_addresses turns those offsets into the pointers of the layer views. The offsets are
 * shared by the states used with a cache, so the views must be derived again whenever current_kv
 * gets another arena. store_kv_entry writes through a view, advance_kv_slots records which
 * position a slot now holds, and list_kv_slots reads those records to name the slots to attend.
 * KvBuffer offers the same view over plain vectors.
 */
#include "engine/layers/kv_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/compute/dequantize.h"
#include "engine/format/speech_model.h"

namespace velmor {

namespace {

// 64-bit size arithmetic that remembers an overflow instead of wrapping.
struct Size {
  // Holds the wrapped result once overflow is set, so it means something only while the flag is
  // false.
  uint64_t value = 0;
  // Sticky: the operators pass it on, so a chain of sizes needs a single test at its end.
  bool overflow = false;
};

// The builtin stores the wrapped product and reports the overflow, and a flag already set on a
// survives even when this product fits.
Size operator*(Size a, uint64_t b) {
  Size r{0, a.overflow};
  if (__builtin_mul_overflow(a.value, b, &r.value)) r.overflow = true;
  return r;
}

Size operator+(Size a, Size b) {
  Size r{0, a.overflow || b.overflow};
  if (__builtin_add_overflow(a.value, b.value, &r.value)) r.overflow = true;
  return r;
}

Size sized(uint64_t v) { return Size{v, false}; }

// For example 100 rounded up to 64 is 163 / 64 x 64 = 128. A multiple stays as it is, and an
// overflow in the addition stays flagged. to must not be 0.
Size round_up(Size a, uint64_t to) {
  Size r = a + sized(to - 1);
  r.value = r.value / to * to;
  return r;
}

// Nearest integer, ties away from zero, saturated; NaN as 0. Within (-128, 127) the
// fraction v - trunc(v) is exact, so comparing it with one half rounds exactly.
int8_t round_to_i8(float v) {
  // NaN is the one value unequal to itself. It and the two limits are dealt with before the cast,
  // because converting an unrepresentable float to an integer is undefined.
  if (!(v == v)) return 0;
  if (v >= 127.0f) return 127;
  if (v <= -128.0f) return -128;
  const int32_t whole = static_cast<int32_t>(v);
  const float fraction = v - static_cast<float>(whole);
  // 2.5 splits into 2 and 0.5 and gives 3; -2.5 gives -3; 2.4 stays 2.
  return static_cast<int8_t>(whole + (fraction >= 0.5f) - (fraction <= -0.5f));
}

// Drops the pointers but keeps the dimensions. store_kv_entry then still checks its bounds and
// returns false on the null pointers.
void clear_layer_views(KvCache &cache) {
  for (KvView &view : cache.layer_views) {
    const int32_t heads = view.heads, padded = view.padded_positions, slots = view.slots;
    view = KvView{};
    view.heads = heads;
    view.padded_positions = padded;
    view.slots = slots;
  }
  cache.ngram_cache = nullptr;
  cache.ngram_cache_scales = nullptr;
}

// Region addresses of current_kv's arena, or null ones when it cannot hold the layout.
void derive_addresses(const DecoderTables &model, KvCache &cache) {
  KvArena &arena = cache.current_kv.arena;
  // The offsets were computed for arena_length bytes, so a shorter arena would put some regions
  // outside the mapping.
  if (arena.address == nullptr || arena.length < cache.arena_length) {
    clear_layer_views(cache);
    return;
  }
  auto *base = static_cast<uint8_t *>(arena.address);
  const bool coded = model.kv_bits != 0;
  for (size_t l = 0; l < cache.layer_regions.size(); ++l) {
    const KvLayerRegions &r = cache.layer_regions[l];
    KvView &view = cache.layer_views[l];
    // Starts from an empty view, so the pointers of the form not in use stay null. The coded form
    // has no value columns.
    view = KvView{};
    if (coded) {
      view.key_codes = base + r.key;
      view.value_codes = base + r.value;
    } else {
      view.key_i8 = reinterpret_cast<int8_t *>(base + r.key);
      view.value_i8 = reinterpret_cast<int8_t *>(base + r.value);
      view.value_columns = reinterpret_cast<int8_t *>(base + r.value_columns);
    }
    view.key_scales = reinterpret_cast<float *>(base + r.key_scales);
    view.value_scales = reinterpret_cast<float *>(base + r.value_scales);
    view.heads = static_cast<int32_t>(model.n_kv_heads);
    view.padded_positions = cache.layer_padded_slots[l];
    view.slots = cache.layer_slots[l];
  }
  cache.ngram_cache = reinterpret_cast<int8_t *>(base + cache.ngram_cache_offset);
  cache.ngram_cache_scales = reinterpret_cast<float *>(base + cache.ngram_scales_offset);
}

// The arena layout for the cache's capacity; false when it overflows or exceeds the
// per-beam limit.
bool compute_layout(const DecoderTables &model, KvCache &cache) {
  const int32_t layers = static_cast<int32_t>(model.n_layers);
  cache.layer_slots.resize(static_cast<size_t>(layers));
  cache.layer_padded_slots.resize(static_cast<size_t>(layers));
  cache.layer_regions.resize(static_cast<size_t>(layers));
  cache.layer_views.resize(static_cast<size_t>(layers));
  const uint64_t kv = model.n_kv_heads, hd = model.head_dim, vd = model.v_head_dim;
  const uint64_t bits = static_cast<uint64_t>(model.kv_bits);
  const int64_t capacity = cache.kv_capacity, sinks = cache.sink_positions;

  Size offset;
  // Starts each region on a 64-byte boundary and returns its offset. An overflow is not reported
  // here: it stays in offset and is tested after the last region, so the starts are provisional
  // until then.
  auto region = [&](Size bytes) {
    offset = round_up(offset, 64);
    const uint64_t start = offset.value;
    offset = offset + bytes;
    return start;
  };
  for (int32_t l = 0; l < layers; ++l) {
    // A layer needs its ring plus the sinks, but no more than the capacity. With capacity 448,
    // ring 128 and 4 sinks it gets 132 slots, padded to 192. The sum is 64-bit because ring +
    // sinks could pass int32.
    const int64_t slots = std::min<int64_t>(capacity, int64_t{layer_ring_length(model, l)} + sinks);
    // The padded count is the stride between value columns. As a multiple of 64 on a page-aligned
    // arena it starts each column on a 64-byte boundary, and the kernels can read whole 16-byte
    // blocks past the last slot.
    const Size padded = round_up(sized(static_cast<uint64_t>(slots)), 64);
    if (padded.overflow || padded.value > INT32_MAX) return false;
    cache.layer_slots[l] = static_cast<int32_t>(slots);
    cache.layer_padded_slots[l] = static_cast<int32_t>(padded.value);
    const Size rows = sized(static_cast<uint64_t>(slots)) * kv;
    KvLayerRegions &r = cache.layer_regions[l];
    if (bits == 0) {
      r.key = region(rows * hd);
      r.value = region(rows * vd);
      r.value_columns = region(padded * kv * vd);
    } else {
      // Bytes per packed row, exact when hd x bits is a multiple of 8: 64 components at 3 bits
      // take 24 bytes.
      r.key = region(rows * (hd * bits / 8));
      r.value = region(rows * (vd * bits / 8));
      // Just a filler; derive_addresses does not read it for coded stores.
      r.value_columns = 0;
    }
    r.key_scales = region(rows * 4);
    r.value_scales = region(rows * 4);
  }
  // Bounded like a layer's slots, by the capacity and by sinks plus kv_local_capacity, with a
  // negative result raised to 0 below.
  const int64_t ngram_rows = std::min<int64_t>(capacity, sinks + int64_t{model.kv_local_capacity});
  cache.ngram_cache_rows = static_cast<int32_t>(std::max<int64_t>(ngram_rows, 0));
  const uint64_t memories = model.ngram_layer_count, d = model.d_model;
  const Size ngram_row_count = sized(memories) * static_cast<uint64_t>(cache.ngram_cache_rows);
  cache.ngram_cache_offset = region(ngram_row_count * d);
  // One 4-byte scale per 32 components: a d_model of 512 takes 16 floats, 64 bytes, per row.
  cache.ngram_scales_offset = region(ngram_row_count * (d / 32 * 4));
  // The flag is tested as well as the limit because a wrapped total can be small enough to pass
  // it.
  if (offset.overflow || offset.value > kKvArenaLimit) return false;
  cache.arena_length = offset.value;
  return true;
}

// Codes lie lowest bits first and may straddle two bytes. With 3 bits, i = 2 starts at bit 6: code
// 5 shifted by 6 is 0x140, so 0x40 goes into byte 0 and 0x01 into byte 1. The bits are ORed in, so
// the row must be zeroed beforehand.
void pack_code(uint8_t *codes, int32_t bits, int32_t i, uint32_t code) {
  const uint32_t bit = static_cast<uint32_t>(bits) * static_cast<uint32_t>(i);
  const uint32_t shifted = code << (bit % 8);
  codes[bit / 8] |= static_cast<uint8_t>(shifted);
  if (bit % 8 + static_cast<uint32_t>(bits) > 8)
    codes[bit / 8 + 1] |= static_cast<uint8_t>(shifted >> 8);
}

// Inverse of pack_code. Widths 2 and 4 divide a byte and need no second read; any other width is
// read as 3 bits.
uint32_t code_at(const uint8_t *codes, int32_t bits, int32_t i) {
  switch (bits) {
    case 2:
      return (codes[i / 4] >> (2 * (i % 4))) & 3u;
    case 4:
      return (codes[i / 2] >> (4 * (i % 2))) & 15u;
    default: {
      const uint32_t bit = 3u * static_cast<uint32_t>(i);
      uint32_t pair = codes[bit / 8];
      // A 3-bit code crosses into the next byte only when it starts at bit 6 or 7. Reading that
      // byte just then keeps the last code of a row from touching memory behind the row. Bytes
      // 0x40 and 0x01 give 0x140 >> 6 = 5 for i = 2.
      if (bit % 8 > 5) pair |= uint32_t{codes[bit / 8 + 1]} << 8;
      return (pair >> (bit % 8)) & 7u;
    }
  }
}

void copy_block(uint8_t *to, const uint8_t *from, uint64_t offset, uint64_t bytes) {
  if (bytes != 0) std::memcpy(to + offset, from + offset, bytes);
}

// Copy assignment that grows the capacity geometrically: a recycled beam record takes
// a longer history every step and must not reallocate each time.
template <class T>
void copy_growing(std::vector<T> &to, const std::vector<T> &from) {
  // Reserves at least twice the old capacity, so a history growing from 100 to 101 entries gets
  // room for 200. The assign that follows then copies without reallocating.
  if (to.capacity() < from.size()) to.reserve(std::max(from.size(), 2 * to.capacity()));
  to.assign(from.begin(), from.end());
}

}  // namespace

// Returns an empty arena for length 0 or a failed mapping, so callers test address. Fresh
// anonymous pages read as zero and take physical memory when first touched.
KvArena map_arena(uint64_t length) {
  if (length == 0 || length > SIZE_MAX) return {};
  void *address = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return {};
  return {address, length};
}

// Clearing the record turns a second call into a no-op, which the destructor relies on after a
// move or an earlier unmap.
void unmap_arena(KvArena &mapping) {
  if (mapping.address != nullptr) munmap(mapping.address, static_cast<size_t>(mapping.length));
  mapping = {};
}

// The arena is exchanged for an empty one, otherwise both destructors would unmap it. The
// moved-from vectors are cleared because the standard leaves their contents unspecified.
KvState::KvState(KvState &&other) noexcept
    : arena(std::exchange(other.arena, KvArena{})),
      token_history(std::move(other.token_history)),
      qkv_history(std::move(other.qkv_history)),
      history_position(std::exchange(other.history_position, 0)) {
  other.token_history.clear();
  other.qkv_history.clear();
}

KvState &KvState::operator=(KvState &&other) noexcept {
  // On self-assignment the next line would unmap the arena being kept. For two different states
  // the old arena has to go first, or its mapping would leak.
  if (this != &other) {
    unmap_arena(arena);
    arena = std::exchange(other.arena, KvArena{});
    token_history = std::move(other.token_history);
    qkv_history = std::move(other.qkv_history);
    history_position = std::exchange(other.history_position, 0);
    other.token_history.clear();
    other.qkv_history.clear();
  }
  return *this;
}

KvState::~KvState() { unmap_arena(arena); }

bool layer_is_local(const DecoderTables &model, int32_t layer) {
  // A set bit in the mask marks a global layer, and a kv_window of 0 makes all layers global. The
  // mask has 64 bits, so layer 65 shares bit 1 with layer 1.
  return model.kv_window != 0 && ((model.global_layer_mask >> (layer % 64)) & 1u) == 0;
}

// Counts the ring alone; the sink slots come on top, as in compute_layout.
int32_t layer_ring_length(const DecoderTables &model, int32_t layer) {
  return layer_is_local(model, layer) ? model.kv_window : model.kv_global_capacity;
}

// Checks every size before changing a field, so a false return leaves the buffer as it was.
bool size_kv_buffer(const DecoderTables &model, KvBuffer &buffer, int32_t heads,
                    int32_t positions) {
  if (heads < 0 || positions < 0) return false;
  // Rounds up to a multiple of 16, the block length of the value kernel: 100 positions become 112.
  const uint64_t padded = (uint64_t(positions) + 15) / 16 * 16;
  if (padded > INT32_MAX) return false;
  const Size rows = sized(uint64_t(heads)) * uint64_t(positions);
  const uint64_t hd = model.head_dim, vd = model.v_head_dim, bits = uint64_t(model.kv_bits);
  const Size keys = rows * (bits ? hd * bits / 8 : hd);
  const Size values = rows * (bits ? vd * bits / 8 : vd);
  const Size columns = sized(vd) * uint64_t(heads) * padded;
  const Size scales = rows * 4;
  const Size total = keys + values + columns + scales + scales;
  if (total.overflow || total.value > SIZE_MAX / 2) return false;
  buffer.heads = heads;
  buffer.positions = positions;
  buffer.padded_positions = static_cast<int32_t>(padded);
  if (bits == 0) {
    buffer.key_i8.resize(keys.value);
    buffer.value_i8.resize(values.value);
    // assign rather than resize, so a reused buffer gets its columns zeroed too. The padding slots
    // behind the last position then hold zeros.
    buffer.value_columns.assign(columns.value, 0);
  } else {
    buffer.key_codes.resize(keys.value);
    buffer.value_codes.resize(values.value);
  }
  buffer.key_scales.resize(rows.value);
  buffer.value_scales.resize(rows.value);
  return true;
}

// The view borrows the vectors' storage, so it must be taken again after size_kv_buffer has
// resized them. Vectors of the unused form may give null pointers.
KvView kv_buffer_view(KvBuffer &buffer) {
  KvView view;
  view.key_i8 = buffer.key_i8.data();
  view.value_i8 = buffer.value_i8.data();
  view.value_columns = buffer.value_columns.data();
  view.key_codes = buffer.key_codes.data();
  view.value_codes = buffer.value_codes.data();
  view.key_scales = buffer.key_scales.data();
  view.value_scales = buffer.value_scales.data();
  view.heads = buffer.heads;
  view.padded_positions = buffer.padded_positions;
  view.slots = buffer.positions;
  return view;
}

float quantize_row_i8(const float *x, int32_t n, int8_t *codes) {
  float top = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > top) top = a;
  }
  // The factor is 1/127, so the largest magnitude maps to about 127 and codes of ordinary finite
  // rows stay within the range the int8 products need. With a top of 2.54 the scale is 0.02, and
  // 1.0 becomes 50. An all-zero row takes scale 1 to avoid a division by zero.
  const float scale = top > 0.0f ? top * 0.007874016f : 1.0f;
  const float inverse = 1.0f / scale;
  for (int32_t i = 0; i < n; ++i) codes[i] = round_to_i8(x[i] * inverse);
  return scale;
}

// Transforms vector in place, so the caller's values are lost. Returns the length of the
// transformed vector as the row scale, while the codes describe its direction.
float hadamard_quantize(const DecoderTables &model, float *vector, uint8_t *codes, int32_t n) {
  const int32_t bits = model.kv_bits;
  fwht(vector, n);
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  float squares = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    vector[i] *= norm;
    squares += vector[i] * vector[i];
  }
  // pack_code only sets bits, so codes left from an earlier row would otherwise mix into the new
  // ones.
  std::memset(codes, 0, static_cast<size_t>(n) * static_cast<size_t>(bits) / 8);
  // A zero vector gets r = 0: its components all quantise as 0 and the returned scale is 0, with
  // no division by zero.
  const float r = squares > 0.0f ? 1.0f / std::sqrt(squares) : 0.0f;
  const int32_t last = (1 << bits) - 1;
  for (int32_t i = 0; i < n; ++i) {
    const float v = vector[i] * r;
    int32_t code = last;
    // Picks the first threshold at or above v, so the thresholds must ascend. With 2 bits there
    // are three of them, and a v above all three, or a NaN, keeps code 3.
    for (int32_t j = 0; j < last; ++j) {
      if (v <= model.kv_thresholds[j]) {
        code = j;
        break;
      }
    }
    pack_code(codes, bits, i, static_cast<uint32_t>(code));
  }
  return std::sqrt(squares);
}

const int8_t *kv_code_levels(const DecoderTables &model) {
  const int32_t bits = model.kv_bits;
  // Rows follow the bit width: 2, 3 and 4 bits use rows 0, 1 and 2. Other widths, 0 included, fall
  // back to row 0, so the index stays in range.
  return model.codebook_i8[bits >= 2 && bits <= 4 ? bits - 2 : 0];
}

void unpack_kv_codes(const DecoderTables &model, const uint8_t *codes, int8_t *out, int32_t n) {
  const int8_t *levels = kv_code_levels(model);
  const int32_t bits = model.kv_bits;
  for (int32_t i = 0; i < n; ++i) out[i] = levels[code_at(codes, bits, i)];
}

// Quantises one head's key and value into a slot. The coded form overwrites the key and value
// arrays; the int8 form leaves them unchanged. A slot outside the view or a missing region returns
// false before anything is written.
bool store_kv_entry(const DecoderTables &model, const KvView &view, int32_t head, int32_t slot,
                    float *key, float *value) {
  if (head < 0 || head >= view.heads || slot < 0 || slot >= view.slots) return false;
  const int32_t hd = static_cast<int32_t>(model.head_dim);
  const int32_t vd = static_cast<int32_t>(model.v_head_dim);
  // The heads of a slot lie side by side: slot 5, head 2 of 8 is row 42. Scales and codes use the
  // same row number.
  const uint64_t r = uint64_t(slot) * uint64_t(view.heads) + uint64_t(head);
  if (model.kv_bits == 0) {
    if (view.key_i8 == nullptr || view.value_i8 == nullptr || view.value_columns == nullptr)
      return false;
    view.key_scales[r] = quantize_row_i8(key, hd, view.key_i8 + r * hd);
    int8_t *codes = view.value_i8 + r * vd;
    view.value_scales[r] = quantize_row_i8(value, vd, codes);
    // Repeats the value codes in transposed order, where one component's codes for successive
    // slots are adjacent. Both copies must be written together, or kernels reading different ones
    // would disagree.
    int8_t *column = view.value_columns + uint64_t(head) * vd * view.padded_positions + slot;
    for (int32_t j = 0; j < vd; ++j) column[uint64_t(j) * view.padded_positions] = codes[j];
    return true;
  }
  if (view.key_codes == nullptr || view.value_codes == nullptr) return false;
  const uint64_t bits = uint64_t(model.kv_bits);
  // Multiplies before dividing, so the byte offset is exact where hd x bits fills whole bytes.
  view.key_scales[r] = hadamard_quantize(model, key, view.key_codes + r * hd * bits / 8, hd);
  view.value_scales[r] = hadamard_quantize(model, value, view.value_codes + r * vd * bits / 8, vd);
  return true;
}

// Keeps an arena that is already long enough, without clearing its contents, and maps a new one
// otherwise. A failed layout releases the arena and zeroes arena_length.
bool allocate_kv_arena(const DecoderTables &model, KvCache &cache) {
  KvArena &arena = cache.current_kv.arena;
  if (!compute_layout(model, cache) || cache.arena_length == 0) {
    unmap_arena(arena);
    cache.arena_length = 0;
    clear_layer_views(cache);
    return false;
  }
  if (arena.address != nullptr && arena.length < cache.arena_length) unmap_arena(arena);
  if (arena.address == nullptr) arena = map_arena(cache.arena_length);
  // Runs after a failed mapping too, since it then clears pointers that could still refer to the
  // old arena.
  derive_addresses(model, cache);
  return arena.address != nullptr;
}

bool reset_kv_cache(const DecoderTables &model, KvCache &cache, int32_t requested) {
  // Limits the request to 0 .. kv_max_positions. A capacity of 0 can still leave the layout empty,
  // which is reported as false.
  cache.kv_capacity = std::max(0, std::min(requested, model.kv_max_positions));
  // Must come before the allocation, because compute_layout adds the sinks to the slot counts.
  cache.sink_positions = 0;
  const bool mapped = allocate_kv_arena(model, cache);
  const size_t capacity = static_cast<size_t>(cache.kv_capacity);
  // -1 matches no position, so list_kv_slots passes over rows a reused arena still holds from
  // earlier use.
  cache.global_slots.assign(capacity, -1);
  if (model.kv_window != 0) {
    cache.local_slots.assign(capacity, -1);
  } else {
    cache.local_slots.clear();
  }
  KvState &state = cache.current_kv;
  state.token_history.clear();
  if (model.qkv_conv_taps >= 2) {
    // One history row joins the queries, keys and values of a layer, and taps - 1 rows are kept
    // per layer. Taps of 3 keep two earlier rows, zeroed here so that a new sequence starts from
    // silence-free of old data.
    const uint64_t width =
        uint64_t(model.n_heads) * model.head_dim +
        uint64_t(model.n_kv_heads) * (uint64_t(model.head_dim) + model.v_head_dim);
    state.qkv_history.assign(uint64_t(model.n_layers) * uint64_t(model.qkv_conv_taps - 1) * width,
                             0.0f);
  } else {
    state.qkv_history.clear();
  }
  state.history_position = 0;
  return mapped;
}

// Exchanges ownership without copying cache data. The views still point into the arena just handed
// over, so they are derived again. The slot tables belong to the cache and are not swapped, so
// they must also fit the state coming in.
void swap_kv_state(const DecoderTables &model, KvCache &cache, KvState &state) {
  KvState &current = cache.current_kv;
  if (&state == &current) return;
  std::swap(current.arena, state.arena);
  current.token_history.swap(state.token_history);
  current.qkv_history.swap(state.qkv_history);
  std::swap(current.history_position, state.history_position);
  derive_addresses(model, cache);
}

bool clone_kv_state(const DecoderTables &model, KvCache &cache, KvState &source,
                    KvState &destination, int32_t positions) {
  if (source.arena.address == nullptr) return false;
  if (&source != &destination) {
    // Reuses the destination's arena only at exactly the same length, which lets a recycled state
    // avoid a new mapping.
    if (destination.arena.address == nullptr || destination.arena.length != source.arena.length) {
      unmap_arena(destination.arena);
      destination.arena = map_arena(source.arena.length);
      if (destination.arena.address == nullptr) return false;
    }
    const auto *from = static_cast<const uint8_t *>(source.arena.address);
    auto *to = static_cast<uint8_t *>(destination.arena.address);
    // Coded stores are copied whole. So is an arena shorter than the current layout, because the
    // region offsets could reach past its end.
    if (model.kv_bits != 0 || source.arena.length < cache.arena_length) {
      std::memcpy(to, from, static_cast<size_t>(source.arena.length));
    } else {
      const uint64_t n = static_cast<uint64_t>(std::max(positions, 0));
      const uint64_t kv = model.n_kv_heads, hd = model.head_dim, vd = model.v_head_dim;
      for (size_t l = 0; l < cache.layer_regions.size(); ++l) {
        const KvLayerRegions &r = cache.layer_regions[l];
        // Copies just the filled part, relying on the first n positions occupying no slot at or
        // above n. With 132 slots, 50 positions copy 50 rows and 400 copy 132.
        const uint64_t c = std::min<uint64_t>(uint64_t(cache.layer_slots[l]), n);
        copy_block(to, from, r.key, c * kv * hd);
        copy_block(to, from, r.value, c * kv * vd);
        copy_block(to, from, r.key_scales, c * kv * 4);
        copy_block(to, from, r.value_scales, c * kv * 4);
        const uint64_t stride = uint64_t(cache.layer_padded_slots[l]);
        // A column's slots are adjacent but the columns lie a padded stride apart, so each is
        // copied separately. Bytes behind slot c keep what the destination had.
        for (uint64_t row = 0; row < kv * vd; ++row)
          copy_block(to, from, r.value_columns + row * stride, c);
      }
      const uint64_t rows = uint64_t(cache.ngram_cache_rows), d = model.d_model;
      const uint64_t c = std::min(rows, n);
      for (uint64_t k = 0; k < model.ngram_layer_count; ++k) {
        // Steps by the full row count but copies c rows, so each memory lands at its own offset.
        copy_block(to, from, cache.ngram_cache_offset + k * rows * d, c * d);
        copy_block(to, from, cache.ngram_scales_offset + k * rows * (d / 32) * 4, c * (d / 32) * 4);
      }
    }
    copy_growing(destination.token_history, source.token_history);
    copy_growing(destination.qkv_history, source.qkv_history);
  }
  destination.history_position = source.history_position;
  return true;
}

// Recording p replaces the older position in its slot, and that is what removes the older one from
// later lists.
void advance_kv_slots(const DecoderTables &model, KvCache &cache, int32_t p) {
  if (p < 0) return;
  const int32_t sinks = cache.sink_positions;
  // A negative slot turns into a huge size_t and fails the size test below.
  const size_t global = static_cast<size_t>(slot_of(p, model.kv_global_capacity, sinks));
  if (global < cache.global_slots.size()) cache.global_slots[global] = p;
  if (model.kv_window != 0) {
    const size_t local = static_cast<size_t>(slot_of(p, model.kv_window, sinks));
    if (local < cache.local_slots.size()) cache.local_slots[local] = p;
  }
}

// Lists in position order the slots of a layer that position p may attend, p included. out is
// cleared first, so invalid arguments leave it empty.
int32_t list_kv_slots(const DecoderTables &model, const KvCache &cache, int32_t layer, int32_t p,
                      std::vector<int32_t> &out) {
  out.clear();
  if (p < 0 || layer < 0 || size_t(layer) >= cache.layer_slots.size()) return 0;
  const bool local = layer_is_local(model, layer);
  const std::vector<int32_t> &table = local ? cache.local_slots : cache.global_slots;
  const int32_t ring = layer_ring_length(model, layer);
  const int32_t sinks = cache.sink_positions;
  // The tables have one entry per capacity position while a layer may own fewer slots, so both
  // bounds apply.
  const int32_t held = std::min<int32_t>(cache.layer_slots[layer], int32_t(table.size()));
  const int64_t stop = int64_t{p} + 1;
  // A slot counts only if the table still names the wanted position, so overwritten and unwritten
  // slots are left out.
  auto holds = [&](int64_t slot, int64_t position) {
    return slot >= 0 && slot < held && table[size_t(slot)] == position;
  };
  const int64_t window = model.local_window;
  // In a local layer the sinks drop out as the window moves past them. With a window of 100 and p
  // = 101, stop is 102 and the first sink listed is 2.
  const int64_t first_sink = local && window != 0 && stop >= window ? stop - window : 0;
  for (int64_t i = first_sink; i < std::min<int64_t>(stop, sinks); ++i)
    if (holds(i, i)) out.push_back(int32_t(i));
  // The ring holds the latest positions after the sinks. With ring 8, 2 sinks and p = 20, first is
  // max(2, 13) = 13 and positions 13 to 20 are tried. While p is still a sink, first exceeds p and
  // the loop is skipped.
  const int64_t first = std::max<int64_t>(sinks, stop - ring);
  if (first <= p) {
    int64_t slot = slot_of(int32_t(first), ring, sinks);
    const int64_t end = int64_t{sinks} + ring;
    for (int64_t i = first; i <= p; ++i) {
      if (holds(slot, i)) out.push_back(int32_t(slot));
      // Wraps to the first slot after the sinks, which are not overwritten by the ring: with 2
      // sinks and ring 8, slot 9 is followed by slot 2.
      if (++slot >= end) slot = sinks;
    }
  }
  return int32_t(out.size());
}

}  // namespace velmor
