// Placeholder bodies until resampling and WAV reading land.
#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"

namespace brenvik {

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate) {
  if (rate == 16000) return std::vector<float>(samples.begin(), samples.end());
  return fail("resampling is not available yet");
}

Result<WavAudio> read_wav(const std::filesystem::path &path) {
  return fail("could not open " + path.string());
}

}  // namespace brenvik
