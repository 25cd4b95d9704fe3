/*
 * Turns mel features into encoder rows, one tile of output frames at a time. The overload on the
 * model's weights gathers pointers and supplies the quantised product; the other checks sizes and
 * runs the tiles. For a tile it works backwards from the wanted output frames to the frames of the
 * earlier stages, then runs the stages forwards. Row 0 of a stage's map is kept for the last row
 * of the previous tile, so tiles must run in order and share one set of buffers.
 */
#include "engine/audio/conv_front.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/audio/conv_front_variants.h"
#include "engine/audio/conv_kernels.inl"
#include "engine/compute/cpu_features.h"
#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/format/speech_model.h"
#include "engine/layers/silu.h"

namespace velmor {

namespace {

void silu_rows_entry(void *context, int32_t begin, int32_t end) {
  silu_rows(*static_cast<const SiluRowsJob *>(context), begin, end);
}

// A tile's maps hold at most 65 frames of one stage; anything near this limit comes
// from a checkpoint whose sizes make no sense for speech.
constexpr int64_t kMaxTileFloats = int64_t{1} << 28;

// Resizes a work vector; false when the size does not fit.
bool size_buffer(std::vector<float> &v, int64_t count, int64_t limit = kMaxTileFloats) {
  // The bounds are tested before the cast to size_t, so a negative count cannot turn into a huge
  // size. The resize itself can still throw when memory runs out.
  if (count < 0 || count > limit || static_cast<uint64_t>(count) > v.max_size()) return false;
  v.resize(static_cast<size_t>(count));
  return true;
}

// The stage count is tested first because it indexes the arrays below. Pointwise matrices must be
// square in the channel count, and the projection must take one input per channel and bin of the
// last map.
bool weights_usable(const ConvFrontWeights &w, const ConvSizes &sizes) {
  if (w.channels < 1 || w.stages < 1 || w.stages > kMaxConvStages || w.mel_bands < 1 ||
      w.d_model < 1 || w.stage1_kernel == nullptr || w.projection == nullptr)
    return false;
  const uint64_t A = static_cast<uint64_t>(w.channels);
  for (int32_t s = 2; s <= w.stages; ++s) {
    const TensorView *p = w.pointwise[s];
    if (w.depthwise[s] == nullptr || p == nullptr || p->dims[0] != A || p->dims[1] != A)
      return false;
  }
  // Stage 1's map is the widest; a tile holds at most 8 * 2^(St - 1) + 1 of its rows.
  const uint64_t widest = A * static_cast<uint64_t>(sizes.bins[1]);
  // With 4 stages this is 8 * 2^3 + 1 = 65 rows, the extra one being the carried row. The limit is
  // divided by the rows instead of multiplying the width, which avoids an overflow.
  const uint64_t rows = (uint64_t{kConvTileFrames} << (w.stages - 1)) + 1;
  if (widest > static_cast<uint64_t>(kMaxTileFloats) / rows) return false;
  const uint64_t flat = A * static_cast<uint64_t>(sizes.bins[w.stages]);
  return w.projection->dims[0] == static_cast<uint64_t>(w.d_model) && w.projection->dims[1] == flat;
}

}  // namespace

ConvSizes conv_front_sizes(int64_t input_frames, int32_t mel_bands, int32_t stages) {
  ConvSizes sizes;
  sizes.frames[0] = input_frames;
  sizes.bins[0] = mel_bands;
  // Adding 1 before halving rounds up: 101 frames become 51, 26 and 13 over three stages, and 80
  // bins become 40, 20 and 10. The cap on s keeps the arrays in bounds even before the stage count
  // has been checked.
  for (int32_t s = 1; s <= std::min(stages, kMaxConvStages); ++s) {
    sizes.frames[s] = (sizes.frames[s - 1] + 1) / 2;
    sizes.bins[s] = (sizes.bins[s - 1] + 1) / 2;
  }
  return sizes;
}

void conv_stage_rows(const ConvStageJob &job, int32_t begin, int32_t end) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return conv_stage_rows_fma(job, begin, end);
#endif
  conv_stage_rows_kernel(job, begin, end);
}

void conv_stage_entry(void *context, int32_t begin, int32_t end) {
  conv_stage_rows(*static_cast<const ConvStageJob *>(context), begin, end);
}

void silu_rows(const SiluRowsJob &job, int32_t begin, int32_t end) {
  // Row by row, so the four-lane groups never depend on how the rows were split.
  for (int32_t r = begin; r < end; ++r) silu_row(job.data + r * job.width, job.width);
}

int32_t run_conv_frontend(const ConvFrontWeights &w, ComputePool &pool, ConvFrontBuffers &buf,
                          const float *features, int32_t F0, const ConvLinear &linear) {
  if (F0 < 0) return -1;
  const int32_t St = w.stages;
  const ConvSizes sizes = conv_front_sizes(F0, w.mel_bands, St);
  if (!weights_usable(w, sizes)) return -1;
  const int64_t T = sizes.frames[St];
  const int64_t A = w.channels;
  const int64_t d = w.d_model;
  const int64_t bins_out = sizes.bins[St];
  int64_t hidden_size = 0;
  // The output covers the whole sequence, so it is exempt from the tile limit and bounded only by
  // what the vector can hold.
  if (__builtin_mul_overflow(T, d, &hidden_size) ||
      !size_buffer(buf.encoder_hidden, hidden_size, std::numeric_limits<int64_t>::max()))
    return -1;
  if (T < 1) return static_cast<int32_t>(T);

  for (int64_t t0 = 0; t0 < T; t0 += kConvTileFrames) {
    int64_t first[kMaxConvStages + 1], end[kMaxConvStages + 1];
    first[St] = t0;
    end[St] = std::min<int64_t>(t0 + kConvTileFrames, T);
    // A stride-2 kernel of three rows makes output t from input rows 2t - 1 to 2t + 1. With three
    // stages, output frames 8 to 15 need frames 16 to 31 of stage 2 and 32 to 63 of stage 1, cut
    // at the sequence end. The one row before each such range comes from the carry.
    for (int32_t s = St; s >= 2; --s) {
      first[s - 1] = 2 * first[s];
      end[s - 1] = std::min(2 * end[s], sizes.frames[s - 1]);
    }
    for (int32_t s = 1; s <= St; ++s) {
      const int64_t n = end[s] - first[s];
      const int64_t width = sizes.bins[s] * A;
      std::vector<float> &map = buf.conv_stage_maps[s];
      // A tile's maps are a few frames long whatever the input length.
      if (!size_buffer(map, (n + 1) * width)) return -1;
      // The first tile has no row before it. Later tiles start where the last one ended, so the
      // carried row is frame first[s] - 1.
      if (first[s] > 0)
        std::copy(buf.conv_carry_rows[s].begin(), buf.conv_carry_rows[s].end(), map.begin());
      ConvStageJob job;
      job.tile_start = first[s];
      job.out_bins = static_cast<int32_t>(sizes.bins[s]);
      job.channels = w.channels;
      job.input_frames = sizes.frames[s - 1];
      job.input_bins = static_cast<int32_t>(sizes.bins[s - 1]);
      // Stage 1 reads the complete feature matrix, so its input offset is 0 and it needs no
      // carried input row. Output goes in from map row 1, behind the carry.
      if (s == 1) {
        job.output = map.data() + width;
        job.input = features;
        job.input_offset = 0;
        job.kernel = w.stage1_kernel;
        job.first_stage = 1;
        parallel_for(pool, static_cast<int32_t>(n), conv_stage_entry, &job);
      } else {
        if (!size_buffer(buf.conv_depthwise_rows, n * width)) return -1;
        job.output = buf.conv_depthwise_rows.data();
        job.depthwise = 1;
        job.input = buf.conv_stage_maps[s - 1].data();
        // Map row 0 of the stage before holds frame first[s - 1] - 1, hence the offset one below
        // the range; it is -1 in the first tile.
        job.input_offset = first[s - 1] - 1;
        job.kernel = w.depthwise[s];
        parallel_for(pool, static_cast<int32_t>(n), conv_stage_entry, &job);
        // Each bin of each frame is one row of A channels here: 8 frames of 10 bins make 80 rows.
        linear(buf.conv_depthwise_rows.data(), *w.pointwise[s], map.data() + width,
               static_cast<int32_t>(n * sizes.bins[s]), false);
        SiluRowsJob silu{map.data() + width, width};
        parallel_for(pool, static_cast<int32_t>(n), silu_rows_entry, &silu);
      }
      // Row n is frame end[s] - 1, the one the next tile reads just before its own range.
      buf.conv_carry_rows[s].assign(map.begin() + n * width, map.begin() + (n + 1) * width);
    }
    const int64_t n = end[St] - first[St];
    const int64_t flat_width = A * bins_out;
    if (!size_buffer(buf.conv_flat_rows, n * flat_width)) return -1;
    const float *last = buf.conv_stage_maps[St].data();
    // The map is ordered by bin, then channel; the projection expects channel, then bin. With 2
    // channels and 3 bins, bin 1 of channel 1 moves from index 3 to index 4. Reading starts at map
    // row 1 to skip the carry.
    for (int64_t r = 0; r < n; ++r) {
      const float *src = last + (r + 1) * bins_out * A;
      float *dst = buf.conv_flat_rows.data() + r * flat_width;
      for (int64_t k = 0; k < bins_out; ++k)
        for (int64_t c = 0; c < A; ++c) dst[c * bins_out + k] = src[k * A + c];
    }
    linear(buf.conv_flat_rows.data(), *w.projection, buf.encoder_hidden.data() + first[St] * d,
           static_cast<int32_t>(n), true);
  }
  return static_cast<int32_t>(T);
}

ConvFrontWeights conv_front_weights(const SpeechWeights &model) {
  ConvFrontWeights w;
  w.channels = model.conv_channels;
  w.stages = model.conv_stages;
  w.mel_bands = model.mel_bands;
  w.d_model = static_cast<int32_t>(model.d_model);
  // Empty or absent weights become null pointers, which weights_usable later rejects, so nothing
  // is reported here. The vectors start at stage 2, hence the index s - 2. The pointers refer into
  // the model, which must outlive the result.
  w.stage1_kernel = model.conv_stage1_kernel.empty() ? nullptr : model.conv_stage1_kernel.data();
  for (int32_t s = 2; s <= std::min(w.stages, kMaxConvStages); ++s) {
    const size_t i = static_cast<size_t>(s - 2);
    if (i < model.conv_depthwise_kernels.size() && !model.conv_depthwise_kernels[i].empty())
      w.depthwise[s] = model.conv_depthwise_kernels[i].data();
    if (i < model.conv_pointwise.size()) w.pointwise[s] = model.conv_pointwise[i];
  }
  w.projection = model.conv_projection;
  return w;
}

int32_t run_conv_frontend(const SpeechWeights &model, ComputeContext compute,
                          ConvFrontBuffers &buffers, const float *features, int32_t F0) {
  // The channel mixing and the projection run as int8 quantised products over all
  // positions of a tile at once. The projection always takes the several-row product,
  // even for a one-row tile, so that a row never depends on how the tiles fell.
  const ConvLinear linear = [&model, compute](const float *x, const TensorView &W, float *y,
                                              int32_t rows, bool batched) {
    if (!batched) {
      apply_linear(compute, x, W, y, rows);
      return;
    }
    const int32_t in = static_cast<int32_t>(W.dims[1]);
    const int32_t G = quantize_activation_rows(compute, x, in, rows);
    if (cpu_feature_flag && weight_width(W.bits) == 4)
      matmul_q4_batched(compute, W, y, rows, G);
    else
      matmul_quantized_batched(compute, W, y, rows, G);
  };
  return run_conv_frontend(conv_front_weights(model), compute.pool, buffers, features, F0, linear);
}

}  // namespace velmor
