// What one pass of the audio encoder mutates: the front end's features and levels, the
// convolution front's maps, the row buffers of the encoder layers, the current layer's
// keys and values and the encoder's output. Every member owns its memory and keeps its
// capacity from pass to pass.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/conv_front.h"
#include "engine/audio/features.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct EncoderRunState {
  // The pass stores its features and frame count in front_end; the convolution front
  // writes conv_front.encoder_hidden, which then holds the working row of each layer.
  FrontEndBuffers front_end;
  ConvFrontBuffers conv_front;
  std::vector<float> encoder_stream_rows;  // [T][S][d]
  std::vector<float> layer_input;          // [T][d]
  std::vector<int8_t> stream_codes;        // [T][S x d]
  std::vector<float> stream_scale;         // [T]
  std::vector<float> encoder_norm_rows;    // [T][d]
  std::vector<float> query_rows;           // [T][h x hd]
  std::vector<float> key_rows;             // [T][kv x hd]
  std::vector<float> value_rows;           // [T][kv x vd]
  std::vector<float> gate_rows;            // [T][h x vd]
  std::vector<float> attention_rows;       // [T][h x vd]
  std::vector<float> projected_rows;       // [T][d]
  std::vector<float> pointwise_rows;       // [T][2d]
  std::vector<float> conv_rows;            // [T][d]
  std::vector<float> encoder_output;       // [T][d], read by the decoder and word timing
  KvBuffer encoder_kv;                     // the current layer's keys and values
};

}  // namespace velmor
