/*
 * Builds inputs for the front-end tests: analysis tables, synthetic tones and decoded speech. The
 * fixture's filterbank is computed here, and its other tables come from the engine's builder, run
 * on a temporary model. Speech takes two steps, where espeak-ng writes a WAV file in a child
 * process and the reader then turns it into 16 kHz mono.
 */
#include "tests/support/audio_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "engine/model/engine_model.h"

namespace velmor::testing {

namespace {

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

uint32_t read_le(const uint8_t *p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

FrontEndTables FrontEndFixture::tables() const {
  FrontEndTables t;
  t.fft_size = fft_size;
  t.window_length = window_length;
  t.hop_length = hop_length;
  t.mel_bands = mel_bands;
  t.hann_window = hann_window;
  t.fft_bit_reverse = fft_bit_reverse;
  t.fft_twiddle_cos = fft_twiddle_cos;
  t.fft_twiddle_sin = fft_twiddle_sin;
  t.mel_band_ranges = mel_band_ranges;
  t.mel_filterbank = mel_filterbank;
  return t;
}

// The filterbank is copied into the model, so the fixture keeps its own. The window, bit-reversal
// and twiddle tables are replaced along with the ranges.
void rescan_band_ranges(FrontEndFixture &f) {
  EngineModel model;
  model.fft_size = f.fft_size;
  model.window_length = f.window_length;
  model.mel_bands = f.mel_bands;
  model.mel_filterbank = f.mel_filterbank;
  build_frontend_tables(model);
  f.hann_window = std::move(model.hann_window);
  f.fft_bit_reverse = std::move(model.fft_bit_reverse);
  f.fft_twiddle_cos = std::move(model.fft_twiddle_cos);
  f.fft_twiddle_sin = std::move(model.fft_twiddle_sin);
  f.mel_band_ranges = std::move(model.mel_band_ranges);
}

FrontEndFixture make_frontend_fixture(int32_t N, int32_t W, int32_t H, int32_t B) {
  FrontEndFixture f;
  f.fft_size = N;
  f.window_length = W;
  f.hop_length = H;
  f.mel_bands = B;
  const int32_t bins = N / 2 + 1;
  // One row per FFT bin, one column per band: the weight of bin k in band j sits at k * B + j. N =
  // 512 gives 257 rows.
  f.mel_filterbank.assign(static_cast<size_t>(bins) * B, 0.0f);
  const double top = hz_to_mel(8000.0);
  for (int32_t j = 0; j < B; ++j) {
    // B triangles share B + 2 edges, so each band starts at its predecessor's peak. With B = 80
    // the last band's upper edge is top * 81 / 81, which is 8 kHz.
    const double lo = mel_to_hz(top * j / (B + 1));
    const double mid = mel_to_hz(top * (j + 1) / (B + 1));
    const double hi = mel_to_hz(top * (j + 2) / (B + 1));
    for (int32_t k = 0; k < bins; ++k) {
      const double hz = 16000.0 * k / N;
      double w = 0.0;
      if (hz > lo && hz < mid)
        w = (hz - lo) / (mid - lo);
      else if (hz >= mid && hz < hi)
        w = (hi - hz) / (hi - mid);
      f.mel_filterbank[static_cast<size_t>(k) * B + j] = static_cast<float>(w);
    }
  }
  // Must follow the fill loop, because the band ranges are derived from the finished weights.
  rescan_band_ranges(f);
  return f;
}

std::vector<float> tone_burst(int64_t n, int64_t first, int64_t end, double hz, double amplitude) {
  std::vector<float> x(static_cast<size_t>(n), 0.0f);
  // The range is clamped to the buffer. Phase counts from sample 0, not from the burst's start, so
  // a burst may begin mid-cycle.
  for (int64_t i = std::max<int64_t>(first, 0); i < std::min(end, n); ++i)
    x[static_cast<size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 16000.0));
  return x;
}

std::optional<std::vector<float>> read_wav_16k_mono(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  const uint8_t *data = nullptr;
  size_t data_size = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = read_le(&bytes[at + 4], 4);
    const size_t body = at + 8;
    // A chunk claiming more bytes than the file holds is cut to what remains, which keeps later
    // reads in bounds.
    const size_t avail = std::min<size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && avail >= 16) {
      format = read_le(&bytes[body], 2);
      channels = read_le(&bytes[body + 2], 2);
      rate = read_le(&bytes[body + 4], 4);
      bits = read_le(&bytes[body + 14], 2);
      // The extensible format keeps the real format code in the first two bytes of its subformat
      // field, at offset 24.
      if (format == 0xFFFE && avail >= 26) format = read_le(&bytes[body + 24], 2);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      data = &bytes[body];
      // espeak-ng writing to a pipe leaves the size at its placeholder: take the rest.
      data_size = size == 0 || size == 0xFFFFFFFFu ? bytes.size() - body : avail;
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte body at 20 puts the next header at
    // 26.
    at = body + avail + (avail & 1);
  }
  const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flt = format == 3 && bits == 32;
  if (data == nullptr || channels == 0 || rate == 0 || (!pcm && !flt)) return std::nullopt;
  const size_t step = bits / 8;
  // Integer division drops a trailing partial frame: 10 bytes of 16-bit stereo make 2 frames.
  const size_t frames = data_size / (step * channels);
  std::vector<float> mono(frames, 0.0f);
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0.0;
    for (uint32_t c = 0; c < channels; ++c) {
      const uint8_t *p = data + (i * channels + c) * step;
      const uint32_t raw = read_le(p, static_cast<int>(step));
      double v;
      if (flt) {
        float f;
        std::memcpy(&f, &raw, 4);
        v = f;
      } else if (bits == 8) {
        // 8-bit PCM is unsigned with its midpoint at 128, so 0 maps to -1 and 128 to 0.
        v = (static_cast<double>(raw) - 128.0) / 128.0;
      } else {
        // Moving the sample's sign bit to bit 31 and shifting back extends the sign: 24-bit
        // 0xFFFFFF becomes -1, then -1 / 2^23.
        const int shift = 32 - static_cast<int>(bits);
        const int32_t s = static_cast<int32_t>(raw << shift) >> shift;
        v = s / std::ldexp(1.0, static_cast<int>(bits) - 1);
      }
      sum += v;
    }
    mono[i] = static_cast<float>(sum / channels);
  }
  // Returning early on empty input also keeps frames - 1 below from wrapping around.
  if (rate == 16000 || mono.empty()) return mono;
  const size_t out_count = static_cast<size_t>(static_cast<double>(frames) * 16000.0 / rate);
  std::vector<float> out(out_count);
  for (size_t i = 0; i < out_count; ++i) {
    // At 44100 Hz, output 1 falls at position 2.75625, about 76% of the way from sample 2 to
    // sample 3.
    const double pos = static_cast<double>(i) * rate / 16000.0;
    const size_t k = static_cast<size_t>(pos);
    const double frac = pos - static_cast<double>(k);
    const float a = mono[std::min(k, frames - 1)];
    // When upsampling, the last positions can pass the final sample, and the clamp then repeats
    // it.
    const float b = mono[std::min(k + 1, frames - 1)];
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

bool espeak_available() { return std::system("command -v espeak-ng >/dev/null 2>&1") == 0; }

bool espeak_to_wav(const std::string &text, const std::string &path) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Arguments go straight to the program without a shell, so quotes and spaces in the text need
    // no escaping.
    execlp("espeak-ng", "espeak-ng", "-w", path.c_str(), text.c_str(),
           static_cast<char *>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, and the nonzero status makes the parent return false.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR retries.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velmor::testing
