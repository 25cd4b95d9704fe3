// The text decoder's step: every live hypothesis advances by one position in one
// batched call and gets its next-token logits.
//
// Each hypothesis keeps its cache in a KvState. The step swaps one state at a time
// into the decoder's current cache while it stores and attends that hypothesis's keys
// and values (and reads its n-gram rows); every other per-hypothesis operation of a
// layer is one compute-pool job over all hypotheses, so the number of jobs per layer
// does not depend on the beam count. Work rows are members of the decoder's run state that keep
// their capacity: steady-state steps allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/compute/compute_context.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct SpeechWeights;
struct SpeechDecoderState;

// Per-step rows of every item, resized to the step's item count (growth zero-fills,
// the capacity persists). Row widths: streams S x d, query h x hd, key kv x hd,
// value kv x vd, gate and attention h x vd, the rest d.
struct DecoderWork {
  std::vector<float> streams;
  std::vector<int8_t> stream_codes;  // the snapshot mix_streams_in leaves for mix_streams_out
  std::vector<float> stream_scale;   // one per item
  std::vector<float> layer_input;    // x0
  std::vector<float> residual;       // x0 plus the n-gram reads
  std::vector<float> attention_input;
  std::vector<float> query;
  std::vector<float> key;
  std::vector<float> value;
  std::vector<float> gate;
  std::vector<float> attention;
  std::vector<float> projected;
  std::vector<float> hidden;
  std::vector<float> cross_input;
  std::vector<float> mixer_input;
  std::vector<float> layer_output;
  std::vector<float> final_rows;
  std::vector<std::vector<float>> ngram_keys;    // per memory, [items][d]
  std::vector<std::vector<float>> ngram_values;  // per memory, [items][d]
  std::vector<float> lookup_key;                 // one lookup's outputs
  std::vector<float> lookup_value;
  std::vector<float> embedding_row;
  std::vector<int32_t> slots;    // the attended slots of one layer
  std::vector<KvState *> items;  // the search adapter's list of states
};

// Runs the decoder once at position p for every state in `items` and writes
// vocab_size logits per item into `logits`, row i for items[i], as they come out of
// the output projection (no softmax). Each item's token_history holds p + 1 tokens;
// the step embeds entry p. With `capture` (one item only) the step appends the
// cross-attention probabilities of the upper half of the active layers: per layer,
// head by head, the softmax over the memory positions.
//
// False, with `logits` empty and no item or slot table touched, when the call cannot
// run soundly: no prepared cross memory, no item, a capture with several items, a
// history of another length, a token outside the vocabulary, a state without a cache
// arena of the current layout, or a position the rings cannot hold.
bool decode_step(const SpeechWeights &model, DecoderRunState &run, SpeechDecoderState &decoder,
                 std::span<KvState *const> items, int32_t p, std::vector<float> *capture,
                 std::vector<float> &logits);

}  // namespace velmor
