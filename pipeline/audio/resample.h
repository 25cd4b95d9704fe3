// Mono audio at any rate to 16,000 Hz; a fresh converter per call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace brenvik {

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, uint32_t rate);

}  // namespace brenvik
