// A synchronous FFT resampler with a fixed ratio (overlap-add fast convolution): each
// block of N_in input frames is low-pass filtered in the frequency domain and its
// spectrum cut (or extended) to N_out frames' worth before the inverse transform.
#include "pipeline/audio/resample.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numbers>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brenvik {

namespace {

constexpr uint32_t kOutputRate = 16000;
constexpr size_t RESAMPLE_CHUNK = 1024;
constexpr size_t kMinBlock = 256;
// kissfft's butterflies for factors above this are quadratic in the factor; such sizes
// (odd rates from a file header) go through Bluestein's algorithm instead.
constexpr size_t kLargestDirectFactor = 64;

size_t largest_prime_factor(size_t n) {
  size_t largest = 1;
  for (size_t p = 2; p * p <= n; ++p)
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  return n > 1 ? std::max(largest, n) : largest;
}

size_t next_power_of_two(size_t n) {
  size_t m = 1;
  while (m < n) m <<= 1;
  return m;
}

struct KissCfg {
  void *cfg = nullptr;
  KissCfg() = default;
  explicit KissCfg(void *c) : cfg(c) {
    if (!cfg) throw std::bad_alloc();
  }
  KissCfg(KissCfg &&o) noexcept : cfg(std::exchange(o.cfg, nullptr)) {}
  KissCfg &operator=(KissCfg &&o) noexcept {
    std::swap(cfg, o.cfg);
    return *this;
  }
  ~KissCfg() { kiss_fft_free(cfg); }
};

// A complex DFT of any size: kissfft directly for sizes with small factors, otherwise
// Bluestein's chirp convolution on a power-of-two kissfft.
class ComplexDft {
 public:
  explicit ComplexDft(size_t n) : n_(n) {
    if (largest_prime_factor(n) <= kLargestDirectFactor) {
      forward_ = KissCfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr));
      inverse_ = KissCfg(kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr));
      return;
    }
    m_ = next_power_of_two(2 * n - 1);
    forward_ = KissCfg(kiss_fft_alloc(static_cast<int>(m_), 0, nullptr, nullptr));
    inverse_ = KissCfg(kiss_fft_alloc(static_cast<int>(m_), 1, nullptr, nullptr));
    chirp_.resize(n);
    std::vector<kiss_fft_cpx> b(m_, kiss_fft_cpx{0, 0});
    for (size_t k = 0; k < n; ++k) {
      // k² mod 2n keeps the angle exact for large k.
      const uint64_t k2 = (static_cast<uint64_t>(k) * k) % (2 * static_cast<uint64_t>(n));
      const double angle = -std::numbers::pi * static_cast<double>(k2) / static_cast<double>(n);
      chirp_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
      const kiss_fft_cpx conj{chirp_[k].r, -chirp_[k].i};
      b[k] = conj;
      if (k) b[m_ - k] = conj;
    }
    chirp_spectrum_.resize(m_);
    kiss_fft(static_cast<kiss_fft_cfg>(forward_.cfg), b.data(), chirp_spectrum_.data());
    work_.resize(m_);
    work2_.resize(m_);
  }

  // out = DFT(in) (forward: e^{-i...}), or the unnormalised inverse.
  void transform(const kiss_fft_cpx *in, kiss_fft_cpx *out, bool inverse) {
    if (!m_) {
      kiss_fft(static_cast<kiss_fft_cfg>((inverse ? inverse_ : forward_).cfg), in, out);
      return;
    }
    // The inverse is the conjugate of the forward transform of the conjugate.
    const float sign = inverse ? -1.0f : 1.0f;
    for (size_t k = 0; k < n_; ++k) {
      const float xr = in[k].r, xi = sign * in[k].i;
      work_[k] = {xr * chirp_[k].r - xi * chirp_[k].i, xr * chirp_[k].i + xi * chirp_[k].r};
    }
    std::fill(work_.begin() + static_cast<ptrdiff_t>(n_), work_.end(), kiss_fft_cpx{0, 0});
    kiss_fft(static_cast<kiss_fft_cfg>(forward_.cfg), work_.data(), work2_.data());
    for (size_t k = 0; k < m_; ++k) {
      const kiss_fft_cpx a = work2_[k], c = chirp_spectrum_[k];
      work2_[k] = {a.r * c.r - a.i * c.i, a.r * c.i + a.i * c.r};
    }
    kiss_fft(static_cast<kiss_fft_cfg>(inverse_.cfg), work2_.data(), work_.data());
    const float scale = 1.0f / static_cast<float>(m_);
    for (size_t k = 0; k < n_; ++k) {
      const float yr = work_[k].r * scale, yi = work_[k].i * scale;
      out[k] = {yr * chirp_[k].r - yi * chirp_[k].i, sign * (yr * chirp_[k].i + yi * chirp_[k].r)};
    }
  }

 private:
  size_t n_;
  size_t m_ = 0;  // Bluestein's transform size, 0 for the direct path
  KissCfg forward_, inverse_;
  std::vector<kiss_fft_cpx> chirp_, chirp_spectrum_, work_, work2_;
};

// A real FFT of even size n: n/2 + 1 bins; the inverse is unnormalised.
class RealFft {
 public:
  explicit RealFft(size_t n) : n_(n) {
    if (largest_prime_factor(n / 2) <= kLargestDirectFactor) {
      forward_ = KissCfg(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
      inverse_ = KissCfg(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr));
    } else {
      general_.emplace(n);
      buffer_.resize(n);
      spectrum_.resize(n);
    }
  }

  void forward(const float *in, kiss_fft_cpx *out) {
    if (!general_) {
      kiss_fftr(static_cast<kiss_fftr_cfg>(forward_.cfg), in, out);
      return;
    }
    for (size_t i = 0; i < n_; ++i) buffer_[i] = {in[i], 0.0f};
    general_->transform(buffer_.data(), spectrum_.data(), false);
    std::copy_n(spectrum_.begin(), n_ / 2 + 1, out);
  }

  void inverse(const kiss_fft_cpx *in, float *out) {
    if (!general_) {
      kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_.cfg), in, out);
      return;
    }
    for (size_t k = 0; k <= n_ / 2; ++k) spectrum_[k] = in[k];
    for (size_t k = n_ / 2 + 1; k < n_; ++k) spectrum_[k] = {in[n_ - k].r, -in[n_ - k].i};
    general_->transform(spectrum_.data(), buffer_.data(), true);
    for (size_t i = 0; i < n_; ++i) out[i] = buffer_[i].r;
  }

 private:
  size_t n_;
  KissCfg forward_, inverse_;
  std::optional<ComplexDft> general_;
  std::vector<kiss_fft_cpx> buffer_, spectrum_;
};

// One N_in -> N_out block converter with its overlap.
class BlockResampler {
 public:
  BlockResampler(size_t n_in, size_t n_out)
      : n_in_(n_in),
        n_out_(n_out),
        fft_in_(2 * n_in),
        fft_out_(2 * n_out),
        filter_(n_in + 1),
        spectrum_in_(n_in + 1),
        spectrum_out_(n_out + 1),
        time_in_(2 * n_in, 0.0f),
        time_out_(2 * n_out),
        overlap_(n_out, 0.0f) {
    // A Blackman-windowed sinc of N_in taps, its stop band starting at the lower of the
    // two Nyquist frequencies where the filter is long enough for that; at very high
    // input rates the pass band gives way instead (never below 3/4 of it).
    const double nyquist = 0.5 * static_cast<double>(std::min(n_in, n_out)) / static_cast<double>(n_in);
    const double half_transition = 2.75 / static_cast<double>(n_in);
    const double cutoff = std::max(nyquist - half_transition, 0.75 * nyquist);
    std::vector<double> taps(n_in);
    // Centred on N_in / 2 input frames, which is exactly the N_out / 2 output frames of
    // delay taken off the result; the window's other zero end would be tap N_in.
    const double centre = static_cast<double>(n_in) / 2.0;
    double sum = 0.0;
    for (size_t j = 0; j < n_in; ++j) {
      const double t = static_cast<double>(j) - centre;
      const double x = 2.0 * cutoff * t;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double phase = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n_in);
      const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
      taps[j] = sinc * window;
      sum += taps[j];
    }
    // Unity gain at DC; the 1/(2 N_in) undoes the unnormalised transform pair.
    std::vector<float> padded(2 * n_in, 0.0f);
    for (size_t j = 0; j < n_in; ++j)
      padded[j] = static_cast<float>(taps[j] / sum / (2.0 * static_cast<double>(n_in)));
    fft_in_.forward(padded.data(), filter_.data());
  }

  void block(const float *in, float *out) {
    std::copy_n(in, n_in_, time_in_.begin());  // the second half stays zero
    fft_in_.forward(time_in_.data(), spectrum_in_.data());
    const size_t bins = std::min(n_in_, n_out_);
    for (size_t k = 0; k <= bins; ++k) {
      const kiss_fft_cpx x = spectrum_in_[k], h = filter_[k];
      spectrum_out_[k] = {x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
    }
    std::fill(spectrum_out_.begin() + static_cast<ptrdiff_t>(bins) + 1, spectrum_out_.end(),
              kiss_fft_cpx{0, 0});
    // A real signal's DC and Nyquist bins are real.
    spectrum_out_[0].i = 0.0f;
    spectrum_out_[n_out_].i = 0.0f;
    fft_out_.inverse(spectrum_out_.data(), time_out_.data());
    for (size_t i = 0; i < n_out_; ++i) {
      out[i] = time_out_[i] + overlap_[i];
      overlap_[i] = time_out_[n_out_ + i];
    }
  }

 private:
  size_t n_in_, n_out_;
  RealFft fft_in_, fft_out_;
  std::vector<kiss_fft_cpx> filter_, spectrum_in_, spectrum_out_;
  std::vector<float> time_in_, time_out_, overlap_;
};

size_t saturate_size(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<size_t>::max()))
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

Result<std::vector<float>> resample(std::span<const float> samples, uint32_t rate) {
  const size_t n = samples.size();
  const uint64_t g = std::gcd<uint64_t>(rate, kOutputRate);
  const uint64_t q = rate / g;
  const uint64_t b = std::max<uint64_t>(1, (kMinBlock + q - 1) / q);
  const size_t n_in = static_cast<size_t>(b * q);
  const size_t n_out = static_cast<size_t>(b * kOutputRate / g);
  const size_t delay = n_out / 2;
  const size_t expected = saturate_size(
      std::ceil(static_cast<double>(n_out) / static_cast<double>(n_in) * static_cast<double>(n)));
  const size_t blocks_per_chunk = (RESAMPLE_CHUNK + n_in - 1) / n_in;
  if (expected > std::numeric_limits<size_t>::max() / 8 - delay - blocks_per_chunk * n_out)
    throw std::bad_alloc();

  BlockResampler resampler(n_in, n_out);
  std::vector<float> out;
  out.reserve(delay + blocks_per_chunk * n_out + expected);
  std::vector<float> pending;
  pending.reserve(n_in + RESAMPLE_CHUNK);
  size_t produced = 0;
  bool trimmed = false;
  auto feed = [&](const float *chunk) {
    pending.insert(pending.end(), chunk, chunk + RESAMPLE_CHUNK);
    size_t used = 0;
    while (pending.size() - used >= n_in) {
      const size_t at = out.size();
      out.resize(at + n_out);
      resampler.block(pending.data() + used, out.data() + at);
      used += n_in;
      produced += n_out;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
    if (!trimmed && produced > delay) {
      out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(delay));
      trimmed = true;
    }
  };

  size_t pos = 0;
  for (; n - pos > RESAMPLE_CHUNK; pos += RESAMPLE_CHUNK) feed(samples.data() + pos);
  std::vector<float> last(RESAMPLE_CHUNK, 0.0f);
  std::copy(samples.begin() + static_cast<ptrdiff_t>(pos), samples.end(), last.begin());
  feed(last.data());
  std::fill(last.begin(), last.end(), 0.0f);
  while (produced < delay + expected) feed(last.data());
  out.resize(expected);
  return out;
}

}  // namespace

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  if (rate == kOutputRate || samples.empty())
    return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0)
    return fail(
        "Input and output sample rates must both be > 0. Provided input: 0, provided output: "
        "16000");
  try {
    return resample(samples, rate);
  } catch (const std::bad_alloc &) {
    return fail("not enough memory to resample the audio to 16 kHz");
  } catch (const std::length_error &) {
    return fail("not enough memory to resample the audio to 16 kHz");
  }
}

}  // namespace brenvik
