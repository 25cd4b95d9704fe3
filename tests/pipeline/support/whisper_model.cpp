#include "tests/pipeline/support/whisper_model.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace brenvik::testing {

namespace {

constexpr int32_t N_VOCAB = 51865;
constexpr int32_t N_STORED_TOKENS = 50257;
constexpr int32_t AUDIO_CTX = 1500;
constexpr int32_t TEXT_CTX = 448;
constexpr int32_t N_MELS = 80;
constexpr int32_t N_FFT = 201;
constexpr int32_t TOKEN_EOT = 50257;
constexpr int32_t END_FROM = 7;

uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = x & 0x7FFFFF;
  if (exp <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7BFF);
  uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  if (mant & 0x1000) ++h;  // round half up
  return static_cast<uint16_t>(h);
}

class Writer {
 public:
  explicit Writer(uint32_t seed) : rng_(seed) {}
  std::string bytes;

  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void raw(const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); }
  void patch_f32(size_t at, float v) { std::memcpy(&bytes[at], &v, 4); }
  void patch_f16(size_t at, float v) {
    const uint16_t h = to_half(v);
    std::memcpy(&bytes[at], &h, 2);
  }

  // kind: 'r' random, '1' ones, '0' zeros
  void tensor(const std::string &name, std::vector<int32_t> ne, bool half, char kind,
              float scale = 0.0f) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(half ? 1 : 0);
    size_t n = 1;
    for (auto d : ne) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    raw(name.data(), name.size());
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) {
      const float v = kind == '1' ? 1.0f : kind == '0' ? 0.0f : normal(rng_) * scale;
      if (half) {
        const uint16_t h = to_half(v);
        raw(&h, 2);
      } else {
        f32(v);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// Two Arabic letters (U+0628..U+064A) after a space, by index.
std::string arabic_token(int32_t i) {
  auto letter = [](int32_t k) {
    const char32_t c = 0x0628 + static_cast<char32_t>(k % 35);
    std::string s;
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  return " " + letter(i) + letter(i / 35);
}

}  // namespace

std::string make_whisper_model(const WhisperModelShape &shape) {
  Writer w(shape.seed);
  const int32_t s = shape.state;
  const bool half = shape.ftype != 0;
  w.u32(0x67676d6c);
  for (int32_t v : {N_VOCAB, AUDIO_CTX, s, shape.heads, shape.audio_layers, TEXT_CTX, s,
                    shape.heads, shape.text_layers, N_MELS, shape.ftype})
    w.i32(v);

  w.i32(N_MELS);
  w.i32(N_FFT);
  for (int32_t m = 0; m < N_MELS; ++m)
    for (int32_t f = 0; f < N_FFT; ++f) w.f32(f / 2 == m ? 0.5f : 0.0f);

  w.i32(N_STORED_TOKENS);
  for (int32_t i = 0; i < N_STORED_TOKENS; ++i) {
    const std::string token = i == 220 ? std::string(" ") : arabic_token(i);
    w.u32(static_cast<uint32_t>(token.size()));
    w.raw(token.data(), token.size());
  }

  const float ws = 0.1f;
  const auto layer = [&](const std::string &p, bool cross) {
    const auto block = [&](const std::string &attn, const std::string &ln) {
      w.tensor(p + ln + ".weight", {s}, false, '1');
      w.tensor(p + ln + ".bias", {s}, false, '0');
      w.tensor(p + attn + ".query.weight", {s, s}, half, 'r', ws);
      w.tensor(p + attn + ".query.bias", {s}, false, '0');
      w.tensor(p + attn + ".key.weight", {s, s}, half, 'r', ws);
      w.tensor(p + attn + ".value.weight", {s, s}, half, 'r', ws);
      w.tensor(p + attn + ".value.bias", {s}, false, '0');
      w.tensor(p + attn + ".out.weight", {s, s}, half, 'r', ws);
      w.tensor(p + attn + ".out.bias", {s}, false, '0');
    };
    block("attn", "attn_ln");
    if (cross) block("cross_attn", "cross_attn_ln");
    w.tensor(p + "mlp_ln.weight", {s}, false, '1');
    w.tensor(p + "mlp_ln.bias", {s}, false, '0');
    w.tensor(p + "mlp.0.weight", {s, 4 * s}, half, 'r', ws);
    w.tensor(p + "mlp.0.bias", {4 * s}, false, '0');
    w.tensor(p + "mlp.2.weight", {4 * s, s}, half, 'r', ws);
    w.tensor(p + "mlp.2.bias", {s}, false, '0');
  };

  w.tensor("encoder.positional_embedding", {s, AUDIO_CTX}, false, 'r', 0.1f);
  w.tensor("encoder.conv1.weight", {3, N_MELS, s}, half, 'r', ws);
  w.tensor("encoder.conv1.bias", {1, s}, false, '0');
  w.tensor("encoder.conv2.weight", {3, s, s}, half, 'r', ws);
  w.tensor("encoder.conv2.bias", {1, s}, false, '0');
  w.tensor("encoder.ln_post.weight", {s}, false, '1');
  w.tensor("encoder.ln_post.bias", {s}, false, '0');
  for (int32_t i = 0; i < shape.audio_layers; ++i)
    layer("encoder.blocks." + std::to_string(i) + ".", false);

  // From position 7 on, the positions point at the end token, so each window decodes a
  // few tokens of text and ends (random weights alone would run to the length limit).
  w.tensor("decoder.positional_embedding", {s, TEXT_CTX}, false, 'r', 0.1f);
  for (int32_t pos = END_FROM; pos < TEXT_CTX; ++pos)
    w.patch_f32(w.bytes.size() - 4 * size_t(s) * size_t(TEXT_CTX - pos), 20.0f);
  w.tensor("decoder.token_embedding.weight", {s, N_VOCAB}, half, 'r', 1.0f);
  const size_t eot_row = w.bytes.size() - 2 * size_t(s) * size_t(N_VOCAB - TOKEN_EOT);
  for (int32_t d = 0; d < s; ++d) w.patch_f16(eot_row + 2 * size_t(d), d == 0 ? 16.0f : 0.0f);
  w.tensor("decoder.ln.weight", {s}, false, '1');
  w.tensor("decoder.ln.bias", {s}, false, '0');
  for (int32_t i = 0; i < shape.text_layers; ++i)
    layer("decoder.blocks." + std::to_string(i) + ".", true);
  return std::move(w.bytes);
}

}  // namespace brenvik::testing
