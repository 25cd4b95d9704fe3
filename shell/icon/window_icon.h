// The application's 32 x 32 window icon as raw RGBA pixels, made at build time from the
// same drawing as the installed icons, so the program reads no icon file.
#pragma once

#include <array>
#include <cstdint>

namespace brenvik {

inline constexpr uint32_t WINDOW_ICON_SIZE = 32;

extern const std::array<uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> WINDOW_ICON_RGBA;

}  // namespace brenvik
