/*
 * Builds a model file in memory in the layout that whisper.cpp loads, with random weights in place
 * of trained ones. `make_whisper_model` appends the header, the mel filters, the token texts and
 * then the tensors to one Writer, whose `tensor` makes up the values and stores them as f32, f16
 * or quantised blocks. The random tensors share one seeded generator, so adding or moving one
 * changes the weights of those after it. Two decoder tensors are adjusted by hand so that decoding
 * ends after a few tokens.
 */
#include "tests/pipeline/support/whisper_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace brenvik::testing {

namespace {

constexpr int32_t N_STORED_TOKENS = 50257;
constexpr int32_t AUDIO_CTX = 1500;
constexpr int32_t TEXT_CTX = 448;
constexpr int32_t N_FFT = 201;
// Equal to the number of stored tokens: the end token is the first id without a text in the file.
constexpr int32_t TOKEN_EOT = 50257;
constexpr int32_t END_FROM = 7;

// Moves the exponent from a bias of 127 to one of 15 and keeps the top 10 of the 23 mantissa bits:
// 1.0 has exponent field 127, which becomes 15, and gives 0x3C00.
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
  // Too large for a half: held at 65504, the largest finite one, with the sign kept.
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7BFF);
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  // A carry out of the mantissa runs into the exponent, which is the right result: 0x3BFF becomes
  // 0x3C00, which is 1.0.
  if (mant & 0x1000) ++h;  // round half up
  return static_cast<uint16_t>(h);
}

// ggml's tensor types as a model file names them.
constexpr int32_t TYPE_F32 = 0;
constexpr int32_t TYPE_F16 = 1;
constexpr int32_t TYPE_Q5_0 = 6;
constexpr int32_t TYPE_Q8_0 = 8;
// `put_q5_0` also needs this to be 32: it pairs value j with j + 16 and keeps the 32 fifth bits in
// one 32-bit word.
constexpr size_t QUANT_BLOCK = 32;

// Blocks of 32 as ggml's reference quantisers form them.
void put_q8_0(std::string &out, const float *x) {
  float amax = 0.0f;
  for (size_t j = 0; j < QUANT_BLOCK; ++j) amax = std::max(amax, std::fabs(x[j]));
  // The largest magnitude maps to 127 or -127: with a maximum of 2.54 the step is 0.02, and 1.0 is
  // stored as 50. A block takes 34 bytes.
  const float d = amax / 127.0f;
  // A block of zeros has a step of 0; the inverse is then 0 too, which avoids a division by zero.
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const uint16_t h = to_half(d);
  out.append(reinterpret_cast<const char *>(&h), 2);
  for (size_t j = 0; j < QUANT_BLOCK; ++j)
    out.push_back(static_cast<char>(static_cast<int8_t>(std::round(x[j] * id))));
}

void put_q5_0(std::string &out, const float *x) {
  float amax = 0.0f, max = 0.0f;
  for (size_t j = 0; j < QUANT_BLOCK; ++j)
    if (amax < std::fabs(x[j])) {
      amax = std::fabs(x[j]);
      // Keeps its sign, unlike `amax`, because the sign decides the direction of the scale.
      max = x[j];
    }
  // The extreme value lands on code 0 and zero on code 16. With an extreme of -8 the step is 0.5:
  // -8 gives code 0, 4 gives 24, and 8 would give 32, which the min below holds at 31.
  const float d = max / -16.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const uint16_t h = to_half(d);
  out.append(reinterpret_cast<const char *>(&h), 2);
  uint32_t qh = 0;
  char qs[QUANT_BLOCK / 2];
  for (size_t j = 0; j < QUANT_BLOCK / 2; ++j) {
    const auto q0 = std::min<int32_t>(31, static_cast<int8_t>(x[j] * id + 16.5f));
    const auto q1 = std::min<int32_t>(31, static_cast<int8_t>(x[j + 16] * id + 16.5f));
    // The low four bits of two codes share a byte and the fifth goes to `qh`: code 24 leaves 8
    // here and sets its bit there. A block takes 22 bytes.
    qs[j] = static_cast<char>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
    qh |= static_cast<uint32_t>((q0 & 0x10) >> 4) << j;
    qh |= static_cast<uint32_t>((q1 & 0x10) >> 4) << (j + 16);
  }
  out.append(reinterpret_cast<const char *>(&qh), 4);
  out.append(qs, sizeof qs);
}

class Writer {
 public:
  explicit Writer(uint32_t seed) : rng_(seed) {}
  std::string bytes;

  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void raw(const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); }

  // kind: 'r' random, '1' ones, '0' zeros; `adjust` may set chosen values before they
  // are stored in `type`.
  template <class Adjust = void (*)(std::vector<float> &)>
  void tensor(const std::string &name, std::vector<int32_t> ne, int32_t type, char kind,
              float scale = 0.0f, Adjust adjust = [](std::vector<float> &) {}) {
    // The order of a tensor's record: number of dimensions, name length, type, the dimensions, the
    // name without a terminator, then the data.
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(type);
    size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    raw(name.data(), name.size());
    // Made anew for each tensor, as a distribution may keep a spare draw that would otherwise
    // carry over into the next one.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(n);
    for (auto &v : values) v = kind == '1' ? 1.0f : kind == '0' ? 0.0f : normal(rng_) * scale;
    adjust(values);
    switch (type) {
      case TYPE_F16:
        for (float v : values) {
          const uint16_t h = to_half(v);
          raw(&h, 2);
        }
        break;
      case TYPE_Q8_0:
        // Each call reads 32 floats, so in the quantised types `n` must be a multiple of 32; a
        // state that is one ensures it for the matrices.
        for (size_t i = 0; i < n; i += QUANT_BLOCK) put_q8_0(bytes, &values[i]);
        break;
      case TYPE_Q5_0:
        for (size_t i = 0; i < n; i += QUANT_BLOCK) put_q5_0(bytes, &values[i]);
        break;
      default: raw(values.data(), 4 * n);
    }
  }

 private:
  std::mt19937 rng_;
};

// Two Arabic letters (U+0628..U+064A) after a space, by index.
std::string arabic_token(int32_t i) {
  auto letter = [](int32_t k) {
    // The range holds 35 letters, each two bytes in UTF-8: U+0628 becomes D8 A8.
    const char32_t c = 0x0628 + static_cast<char32_t>(k % 35);
    std::string s;
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  // Two base-35 digits, the lowest first, so the texts repeat after 35 * 35 = 1225 indices.
  return " " + letter(i) + letter(i / 35);
}

}  // namespace

WhisperModelShape base_whisper_shape(int32_t ftype) {
  WhisperModelShape shape;
  shape.state = 512;
  shape.heads = 8;
  shape.audio_layers = 6;
  shape.text_layers = 6;
  shape.ftype = ftype;
  return shape;
}

WhisperModelShape large_v3_turbo_shape() {
  WhisperModelShape shape;
  shape.state = 1280;
  shape.heads = 20;
  shape.audio_layers = 32;
  shape.text_layers = 4;
  shape.mels = 128;
  shape.vocab = 51866;
  shape.ftype = 8;
  return shape;
}

std::string make_whisper_model(const WhisperModelShape &shape) {
  Writer w(shape.seed);
  const int32_t s = shape.state;
  const int32_t mels = shape.mels;
  // Matrices in the file's weight type, convolutions in f16 (f32 in an all-f32 file),
  // everything else in f32, as in whisper.cpp's own files.
  const int32_t conv = shape.ftype == 0 ? TYPE_F32 : TYPE_F16;
  // Any `ftype` other than 0, 7 and 8 gives f16 matrices.
  const int32_t matrix = shape.ftype == 7   ? TYPE_Q8_0
                         : shape.ftype == 8 ? TYPE_Q5_0
                         : shape.ftype == 0 ? TYPE_F32
                                            : TYPE_F16;
  // whisper.cpp's quantiser adds its quantisation version (2) in the thousands.
  const int32_t ftype = matrix == TYPE_Q8_0 || matrix == TYPE_Q5_0 ? 2000 + shape.ftype
                                                                   : shape.ftype;
  w.u32(0x67676d6c);
  // The state and the heads appear twice, for the encoder and then the decoder, which share one
  // width here.
  for (int32_t v : {shape.vocab, AUDIO_CTX, s, shape.heads, shape.audio_layers, TEXT_CTX, s,
                    shape.heads, shape.text_layers, mels, ftype})
    w.i32(v);

  w.i32(mels);
  w.i32(N_FFT);
  // Filter m takes half of bins 2m and 2m + 1, so filter 3 covers bins 6 and 7. With 128 filters
  // those from 101 on stay empty, as the bins end at 200.
  for (int32_t m = 0; m < mels; ++m)
    for (int32_t f = 0; f < N_FFT; ++f) w.f32(f / 2 == m ? 0.5f : 0.0f);

  w.i32(N_STORED_TOKENS);
  for (int32_t i = 0; i < N_STORED_TOKENS; ++i) {
    // Every other text has two letters after its space, so this is the only lone space.
    const std::string token = i == 220 ? std::string(" ") : arabic_token(i);
    w.u32(static_cast<uint32_t>(token.size()));
    w.raw(token.data(), token.size());
  }

  // Random weights shrink with the state so that every layer adds about as much to the
  // residual stream at any width: the end-token signal below then outweighs it in real
  // shapes too (0.1 at state 64).
  const float ws = 0.8f / std::sqrt(static_cast<float>(s));
  // Writes one transformer block under the name prefix `p`; `cross` adds the decoder's attention
  // to the encoder's output. Normalisation weights of 1 and biases of 0 leave the normalised
  // values as they are.
  const auto layer = [&](const std::string &p, bool cross) {
    const auto block = [&](const std::string &attn, const std::string &ln) {
      w.tensor(p + ln + ".weight", {s}, TYPE_F32, '1');
      w.tensor(p + ln + ".bias", {s}, TYPE_F32, '0');
      w.tensor(p + attn + ".query.weight", {s, s}, matrix, 'r', ws);
      w.tensor(p + attn + ".query.bias", {s}, TYPE_F32, '0');
      // The key matrix has no bias in Whisper, so none is written.
      w.tensor(p + attn + ".key.weight", {s, s}, matrix, 'r', ws);
      w.tensor(p + attn + ".value.weight", {s, s}, matrix, 'r', ws);
      w.tensor(p + attn + ".value.bias", {s}, TYPE_F32, '0');
      w.tensor(p + attn + ".out.weight", {s, s}, matrix, 'r', ws);
      w.tensor(p + attn + ".out.bias", {s}, TYPE_F32, '0');
    };
    block("attn", "attn_ln");
    if (cross) block("cross_attn", "cross_attn_ln");
    w.tensor(p + "mlp_ln.weight", {s}, TYPE_F32, '1');
    w.tensor(p + "mlp_ln.bias", {s}, TYPE_F32, '0');
    w.tensor(p + "mlp.0.weight", {s, 4 * s}, matrix, 'r', ws);
    w.tensor(p + "mlp.0.bias", {4 * s}, TYPE_F32, '0');
    w.tensor(p + "mlp.2.weight", {4 * s, s}, matrix, 'r', ws);
    w.tensor(p + "mlp.2.bias", {s}, TYPE_F32, '0');
  };

  w.tensor("encoder.positional_embedding", {s, AUDIO_CTX}, TYPE_F32, 'r', 0.1f);
  w.tensor("encoder.conv1.weight", {3, mels, s}, conv, 'r', ws);
  w.tensor("encoder.conv1.bias", {1, s}, TYPE_F32, '0');
  w.tensor("encoder.conv2.weight", {3, s, s}, conv, 'r', ws);
  w.tensor("encoder.conv2.bias", {1, s}, TYPE_F32, '0');
  w.tensor("encoder.ln_post.weight", {s}, TYPE_F32, '1');
  w.tensor("encoder.ln_post.bias", {s}, TYPE_F32, '0');
  for (int32_t i = 0; i < shape.audio_layers; ++i)
    layer("encoder.blocks." + std::to_string(i) + ".", false);

  // From position 7 on, the positions point at the end token, so each window decodes a
  // few tokens of text and ends (random weights alone would run to the length limit).
  // Large enough to outweigh what the decoder's layers add at any width and depth (20 for
  // the default shape).
  const float end_signal =
      20.0f * std::sqrt(static_cast<float>(s) / 64.0f) * static_cast<float>(shape.text_layers);
  // Sets only component 0 of each position, the one that the end token's row below responds to.
  // For the base shape the signal is 20 * sqrt(512 / 64) * 6, about 339.
  w.tensor("decoder.positional_embedding", {s, TEXT_CTX}, TYPE_F32, 'r', 0.1f,
           [&](std::vector<float> &v) {
             for (int32_t pos = END_FROM; pos < TEXT_CTX; ++pos) v[size_t(pos) * size_t(s)] = end_signal;
           });
  w.tensor("decoder.token_embedding.weight", {s, shape.vocab}, matrix, 'r', 1.0f,
           [&](std::vector<float> &v) {
             // This row is the end token's, so `vocab` must be above 50257. Whisper scores a token
             // by the product of its row with the decoder's output, so a large component 0 favours
             // the end. Q5_0 keeps the 16 exactly: the step is -1 and the code 0.
             for (int32_t d = 0; d < s; ++d)
               v[size_t(TOKEN_EOT) * size_t(s) + size_t(d)] = d == 0 ? 16.0f : 0.0f;
           });
  w.tensor("decoder.ln.weight", {s}, TYPE_F32, '1');
  w.tensor("decoder.ln.bias", {s}, TYPE_F32, '0');
  for (int32_t i = 0; i < shape.text_layers; ++i)
    layer("decoder.blocks." + std::to_string(i) + ".", true);
  // A member is not moved out by itself on return; without the move the whole model would be
  // copied.
  return std::move(w.bytes);
}

}  // namespace brenvik::testing
