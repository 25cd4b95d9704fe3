// A look at a ggml Whisper model file before whisper.cpp reads it.
//
// The library trusts its input: an unexpected tensor type or dimension count, a size
// that overflows, or an all-f32 model ends the process (assertions, stack writes, huge
// allocations) instead of failing the load. This walks the whole layout and refuses
// what the library could not load safely; what it accepts, the library checks further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.h"

namespace brenvik {

inline constexpr uint32_t GGML_MODEL_MAGIC = 0x67676d6c;  // "ggml"

Result<void> check_whisper_model_bytes(std::span<const uint8_t> bytes);
Result<void> check_whisper_model_file(const std::filesystem::path &path);

}  // namespace brenvik
