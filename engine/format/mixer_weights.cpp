/*
 * Widens the 13 fp16 tensors of a mixer block into one packed run of f32 values and returns a
 * pointer to the start of each. mixer_block_floats is the stride between blocks, so the arena must
 * have its final size before prepare_mixer_weights runs: the returned pointers refer into it and a
 * later reallocation would leave them dangling.
 */
#include "engine/format/mixer_weights.h"

#include "engine/format/fp16.h"
#include "engine/format/speech_model.h"

namespace velmor {

uint64_t mixer_block_floats(uint64_t d, uint64_t m, uint64_t a, uint64_t b) {
  uint64_t a2, b2, total = 0, term;
  if (__builtin_mul_overflow(a, a, &a2) || __builtin_mul_overflow(b, b, &b2)) return 0;
  // 13M covers the five [M] vectors and the [8, M] router basis. With d = 512, M = 1024 and a = b
  // = 32 the total is 13312 + 3072 + 3072 + 4096 = 23552.
  const uint64_t parts[][2] = {{13, m}, {3, a2}, {3, b2}, {8, d}};
  for (const auto &p : parts) {
    if (__builtin_mul_overflow(p[0], p[1], &term) || __builtin_add_overflow(total, term, &total))
      return 0;
  }
  return total;
}

MixerWeights prepare_mixer_weights(SpeechWeights &model, uint32_t first, uint32_t block) {
  const uint64_t d = model.d_model, m = model.mixer_width;
  const uint64_t a = static_cast<uint64_t>(model.kron_a), b = static_cast<uint64_t>(model.kron_b);
  float *out = model.mixer_arena.data() + block * mixer_block_floats(d, m, a, b);
  return convert_mixer_block(model.view.tensors.data() + first, out);
}

MixerWeights convert_mixer_block(const TensorView *tensors, float *out) {
  const float *refs[13];
  for (uint32_t k = 0; k < 13; ++k) {
    const TensorView &t = tensors[k];
    const uint64_t count = t.byte_size / 2;
    for (uint64_t i = 0; i < count; ++i) out[i] = load_fp16(t.data, i);
    refs[k] = out;
    out += count;
  }
  // The fields take the tensors in directory order, the order check_mixer_block verifies.
  return MixerWeights{refs[0], refs[1], refs[2], refs[3],  refs[4],  refs[5], refs[6],
                      refs[7], refs[8], refs[9], refs[10], refs[11], refs[12]};
}

}  // namespace velmor
