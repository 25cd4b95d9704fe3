/*
 * Prepares an EngineModel for tests by writing its fields from a DecoderShape, and makes
 * repeatable input data. The codebooks come first, because the KV thresholds and level scale are
 * derived from them, and the compute pool is started last. The random generator is independent of
 * the model and depends on its arguments alone.
 */
#include "tests/support/decoder_fixture.h"

#include <algorithm>
#include <cmath>

namespace velmor::testing {

namespace {

// Optimal quantiser levels of a unit Gaussian for 4, 8 and 16 levels.
constexpr float kLevels2[4] = {-1.5104f, -0.4528f, 0.4528f, 1.5104f};
constexpr float kLevels3[8] = {-2.1519f, -1.3439f, -0.7560f, -0.2451f,
                               0.2451f,  0.7560f,  1.3439f,  2.1519f};
constexpr float kLevels4[16] = {-2.7326f, -2.0690f, -1.6180f, -1.2562f, -0.9423f, -0.6568f,
                                -0.3880f, -0.1284f, 0.1284f,  0.3880f,  0.6568f,  0.9423f,
                                1.2562f,  1.6180f,  2.0690f,  2.7326f};

}  // namespace

void configure_decoder_model(EngineModel &model, const DecoderShape &shape) {
  model.n_layers = shape.n_layers;
  model.n_heads = shape.n_heads;
  model.n_kv_heads = shape.n_kv_heads;
  model.head_dim = shape.head_dim;
  model.v_head_dim = shape.v_head_dim;
  model.d_model = shape.d_model;
  model.kv_bits = shape.kv_bits;
  model.local_window = shape.local_window;
  model.global_layer_mask = shape.global_layer_mask;
  model.qkv_conv_taps = static_cast<int32_t>(shape.qkv_conv_taps);
  model.ngram_layer_count = shape.ngram_layer_count;
  model.max_context = 1u << 16;
  model.quant_block = 128;

  // Levels of weights in groups of 128: the unit Gaussian ones over sqrt(128).
  const float spread = 1.0f / std::sqrt(128.0f);
  // Cleared so that configuring the same model again does not append: the offsets 0, 4 and 12
  // below need the three tables at the front.
  model.weight_codebooks.clear();
  for (float v : kLevels2) model.weight_codebooks.push_back(v * spread);
  for (float v : kLevels3) model.weight_codebooks.push_back(v * spread);
  for (float v : kLevels4) model.weight_codebooks.push_back(v * spread);
  const uint64_t offsets[3] = {0, 4, 12};
  const int counts[3] = {4, 8, 16};
  for (int w = 0; w < 3; ++w) {
    const float *levels = model.weight_codebooks.data() + offsets[w];
    float top = 0.0f;
    for (int k = 0; k < counts[w]; ++k) top = std::max(top, std::fabs(levels[k]));
    // The largest magnitude maps to 127: at width 2 the level 1.5104 becomes 127 and 0.4528
    // becomes 38.
    const float s = top * (1.0f / 127.0f);
    model.codebook_scale[w] = s;
    model.codebook_offset[w] = offsets[w];
    for (int k = 0; k < 16; ++k)
      model.codebook_i8[w][k] =
          k < counts[w] ? static_cast<int8_t>(std::lround(levels[k] * (1.0f / s))) : 0;
  }
  for (float &t : model.kv_thresholds) t = 0.0f;
  model.kv_level_scale = 1.0f;
  if (shape.kv_bits != 0) {
    // A nonzero kv_bits must be 2, 3 or 4, since it selects a table here.
    const int w = shape.kv_bits - 2;
    const float *v = model.weight_codebooks.data() + offsets[w];
    // Each threshold is the midpoint of two neighbouring levels times sqrt(2), hence the factor
    // 0.7071; width 2 gives about -0.123, 0 and 0.123. The level scale takes the same sqrt(2) to
    // stay in one unit with them.
    for (int k = 0; k + 1 < (1 << shape.kv_bits); ++k)
      model.kv_thresholds[k] = (v[k] + v[k + 1]) * 0.70710677f;
    model.kv_level_scale = model.codebook_scale[w] * 1.4142135f;
  }

  model.kv_window = shape.kv_window;
  model.kv_global_capacity = shape.kv_global_capacity;
  model.kv_local_capacity = shape.kv_window != 0 ? shape.kv_window : shape.kv_global_capacity;
  model.kv_max_positions = std::max(shape.kv_global_capacity, shape.kv_window);

  stop_compute_pool(model.pool);
  start_compute_pool(model.pool, shape.pool_threads);
}

std::vector<float> random_floats(uint32_t seed, size_t count, float amplitude) {
  std::vector<float> out(count);
  // The added constant keeps seed 0 from giving a zero state, which xorshift never leaves.
  uint32_t state = seed * 2654435761u + 12345u;
  for (float &v : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The top 24 bits fit a float exactly and scale to 0 up to just under 2, so -amplitude can
    // occur but +amplitude cannot.
    v = (static_cast<float>(state >> 8) * (1.0f / 8388608.0f) - 1.0f) * amplitude;
  }
  return out;
}

}  // namespace velmor::testing
