// The audio encoder: the log-mel features of one recording in, T rows of d_model
// floats out (`encoder_output`), which the decoder attends to, the beam search starts
// from and word timing aligns against.
//
// The convolution front subsamples the features into T rows; then every layer, a
// convolution-augmented transformer block, runs over all T rows:
//   streams -> one working row (stream mix in)
//   x += 0.5 mixer(RMSNorm(x))                       first half step
//   x += sigmoid(gate) RMSNorm(Wo attention(...))    bidirectional, QK-normed, rotary,
//                                                    output-gated self-attention
//   x += PW2 SiLU(RMSNorm(depthwise(GLU(PW1 RMSNorm(x)))))
//   x += 0.5 mixer(RMSNorm(x))                       second half step
//   streams absorb the layer (stream mix out)
// and the streams' mean, normalised, becomes the output. Each row-wise step is one
// parallel_for over the T rows; every buffer lives in the encoder's run state and only
// grows.
#pragma once

#include <cstdint>

#include "engine/audio/encoder_state.h"
#include "engine/compute/compute_context.h"
#include "engine/format/mixer_weights.h"
#include "engine/layers/kv_store.h"

namespace velmor {

struct SpeechWeights;
struct EncoderLayerWeights;

// Runs the convolution front over state.front_end (features and feature_frames, from
// compute_features) and the encoder layers. Returns T, with T x d_model rows in
// state.encoder_output; -1 when the features, weights or buffer sizes do not fit
// together or memory runs out. On -1 encoder_output is empty and the state stays
// usable for the next pass.
int32_t encode_audio(const SpeechWeights &model, DecoderRunState &run, EncoderRunState &state);

// The layers over the first T rows of state.conv_front.encoder_hidden, ending with the
// stream merge into encoder_output. False, with encoder_output emptied, when the model's
// encoder cannot run T rows (inconsistent weights, or buffers beyond the engine's limit).
bool run_encoder_layers(const SpeechWeights &model, DecoderRunState &run, EncoderRunState &state,
                        int32_t T);

// Largest total of encoder work-buffer bytes one pass may plan.
inline constexpr uint64_t kMaxEncoderBufferBytes = uint64_t{1} << 31;

// What a row-wise step needs: the weights through `model`, the pool through `run`, the
// encoder's buffers through `state`; row t of a [T][w] buffer at t x w.
struct EncoderRowsJob {
  const SpeechWeights *model = nullptr;
  DecoderRunState *run = nullptr;
  EncoderRunState *state = nullptr;
  const EncoderLayerWeights *layer = nullptr;
  int32_t T = 0;
  int32_t d = 0;
  const uint8_t *norm = nullptr;        // half steps: the fp16 RMSNorm weight
  const MixerWeights *mixer = nullptr;  // half steps
  float attention_scale = 0.0f;         // attention rows
  float residual_gate = 0.0f;           // gated residual: sigmoid(attn_gate)
  KvView view;                          // attention rows
};

// Range functions of the steps (rows [begin, end)), each writing only its own rows,
// and their pool trampolines.
void ffn_half_step_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void ffn_half_step_entry(void *context, int32_t begin, int32_t end);
void rms_norm_rows_entry(void *context, int32_t begin, int32_t end);
void encoder_attention_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void gated_residual_norm_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void gated_residual_norm_entry(void *context, int32_t begin, int32_t end);
void glu_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void depthwise_conv_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void add_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);
void merge_streams_rows(const EncoderRowsJob &job, int32_t begin, int32_t end);

// out[i] = out[i] / (1 + exp(-gate[i])) for i < n: the engine's four-lane exponential
// for every full group of four from out[0], the platform's expf for the rest.
void sigmoid_gate_row(float *out, const float *gate, int64_t n);

}  // namespace velmor
