// WAV files opened by the user: mono 32-bit float samples at the file's own rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace brenvik {

struct WavAudio {
  std::vector<float> samples;  // channels mixed to mono
  uint32_t sample_rate = 0;
};

Result<WavAudio> read_wav(const std::filesystem::path &path);

}  // namespace brenvik
