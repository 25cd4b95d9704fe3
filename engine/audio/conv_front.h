// The convolution front of the audio encoder: normalised log-mel features in, T rows
// of d_model values out, about one row per 2^stages feature frames.
//
// A stack of stride-2 3 x 3 convolutions over (time, mel bin), each halving frames and
// bins (rounding up) with one frame and bin of zero padding per side: stage 1 from one
// input plane to A channels, every later stage depthwise then an A x A pointwise
// product; SiLU after each stage. The last stage's map of each frame is flattened
// channel-major and projected to d_model. The work runs in tiles of 8 output frames;
// each stage keeps only the frames its tile needs plus one row carried over from the
// previous tile, and the rows equal a whole-sequence computation exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/compute/compute_context.h"
#include "engine/compute/compute_pool.h"
#include "engine/format/checkpoint.h"

namespace velmor {

struct SpeechWeights;

inline constexpr int32_t kConvTileFrames = 8;  // CONV_TILE_FRAMES
inline constexpr int32_t kMaxConvStages = 4;

// The front's sizes and weights; pointwise[s] and depthwise[s] exist for s = 2..stages.
struct ConvFrontWeights {
  int32_t channels = 0;   // A
  int32_t stages = 0;     // St, 1..4
  int32_t mel_bands = 0;  // B0
  int32_t d_model = 0;
  const float *stage1_kernel = nullptr;                  // [9, A]
  const float *depthwise[kMaxConvStages + 1] = {};       // [9, A] per stage
  const TensorView *pointwise[kMaxConvStages + 1] = {};  // [A, A] per stage
  const TensorView *projection = nullptr;                // [d, A * Bins_out]
};

// Work buffers; resized to what a tile needs, capacity only grows. encoder_hidden is
// the output, T x d_model, where the encoder layers continue.
struct ConvFrontBuffers {
  std::vector<float> conv_stage_maps[kMaxConvStages + 1];
  std::vector<float> conv_carry_rows[kMaxConvStages + 1];
  std::vector<float> conv_depthwise_rows;
  std::vector<float> conv_flat_rows;
  std::vector<float> encoder_hidden;
};

// y[rows][out] = x[rows][in] times W; `batched` asks for the several-row product even
// for a single row.
using ConvLinear =
    std::function<void(const float *x, const TensorView &w, float *y, int32_t rows, bool batched)>;

// Frame and bin counts after each stage: sizes[0] is the input, sizes[stages] the output.
struct ConvSizes {
  int64_t frames[kMaxConvStages + 1] = {};
  int64_t bins[kMaxConvStages + 1] = {};
};
ConvSizes conv_front_sizes(int64_t input_frames, int32_t mel_bands, int32_t stages);

// Runs the front over features [F0, B0] into buffers.encoder_hidden and returns
// T = frames after the last stage; -1 when the weights do not fit together or the
// output would not fit in memory.
int32_t run_conv_frontend(const ConvFrontWeights &weights, ComputePool &pool,
                          ConvFrontBuffers &buffers, const float *features, int32_t F0,
                          const ConvLinear &linear);
// The same on the model's weights, with the quantised products of `compute`.
int32_t run_conv_frontend(const SpeechWeights &model, ComputeContext compute,
                          ConvFrontBuffers &buffers, const float *features, int32_t F0);
ConvFrontWeights conv_front_weights(const SpeechWeights &model);

// One stage job: output frames [tile_start + begin, tile_start + end) of a stage, each
// written whole to output row t - tile_start.
struct ConvStageJob {
  int64_t tile_start = 0;
  float *output = nullptr;
  int32_t out_bins = 0;
  int32_t channels = 0;
  int32_t depthwise = 0;
  const float *input = nullptr;
  int64_t input_offset = 0;
  int64_t input_frames = 0;
  int32_t input_bins = 0;
  const float *kernel = nullptr;
  int32_t first_stage = 0;
};
void conv_stage_rows(const ConvStageJob &job, int32_t begin, int32_t end);
void conv_stage_entry(void *context, int32_t begin, int32_t end);

// SiLU over rows [begin, end) of `width` values.
struct SiluRowsJob {
  float *data = nullptr;
  int64_t width = 0;
};
void silu_rows(const SiluRowsJob &job, int32_t begin, int32_t end);

}  // namespace velmor
