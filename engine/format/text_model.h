// The weights of the second checkpoint kind: a decoder-only model of the speech
// decoder's family (token embedding, decoder layers with mixer blocks, decoder stream
// mixing, mixer permutations, n-gram memories, final norm) with its own tokenizer.
//
// A checkpoint without a SpeechConfig tensor is loaded into one; the engine validates,
// binds and keeps it until the next checkpoint of this kind replaces it. Binding runs
// the same shared steps as the speech model's (decoder_binding.h), on the decoder
// tensors only; nothing after the final decoder norm is read.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/checkpoint.h"
#include "engine/format/mixer_weights.h"
#include "engine/format/owned_bytes.h"
#include "engine/format/speech_layout.h"
#include "engine/format/speech_model.h"
#include "engine/format/stream_mix_weights.h"
#include "engine/format/tokenizer.h"

namespace velmor {

// A decoder layer without cross-attention: the self-attention part of
// DecoderLayerWeights, its mixer block and its stream mixing.
struct TextLayerWeights {
  const TensorView *wq = nullptr;
  const TensorView *wk = nullptr;
  const TensorView *wv = nullptr;
  const TensorView *wgate = nullptr;
  const TensorView *wo = nullptr;
  const TensorView *attn_norm = nullptr;
  const TensorView *q_norm = nullptr;
  const TensorView *k_norm = nullptr;
  const TensorView *post_attn_norm = nullptr;
  const TensorView *pre_mixer_norm = nullptr;
  // qkv_conv_taps taps, each [q (h x hd) | k (kv x hd) | v (kv x vd)]; null without
  // short convolutions.
  const float *qkv_taps = nullptr;
  float attn_gate = 0.0f;
  MixerWeights mixer;
  StreamMixWeights stream_mix;
};

// What a text checkpoint is once bound; nothing here changes after binding. The header
// values are a second copy of the view's, taken right after parsing.
struct TextWeights : DecoderTables {
  CheckpointView view;

  std::vector<TextLayerWeights> decoder_layers;

  Tokenizer tokenizer;
  OwnedBytes checkpoint_bytes;
  // Token ids by the first byte of their text, ascending; empty texts are left out.
  std::vector<std::vector<int32_t>> first_byte_index;
};

// Positions of the decoder tensors of a text checkpoint with the weights' header
// values. Unlike a speech checkpoint, any tap count is allowed; the three tap tensors
// then always take three positions per layer.
SpeechLayout text_layout(const TextWeights &model);

// Checks that the directory begins with the decoder tensors of the speech layout for
// the model's header values: any tap count the container allows, three tap tensors
// per layer when it is not 0; nothing after the final decoder norm.
bool validate_text_layout(const TextWeights &model);

// Sets `index` to `count` empty lists.
void build_first_byte_index(std::vector<std::vector<int32_t>> &index, size_t count);

}  // namespace velmor
