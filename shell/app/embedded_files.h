// The front-end files compiled into the program, each compressed with brotli at build
// time and decompressed when served. Paths are looked up exactly as requested.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvik {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view compressed;
  uint64_t size = 0;  // decompressed
};

std::span<const EmbeddedFile> embedded_files();

// The decompressed bytes of `path`, or nothing when the path is not a key of the map
// (or its bytes do not decompress to the recorded size).
std::optional<std::string> embedded_file(std::string_view path);

}  // namespace brenvik
