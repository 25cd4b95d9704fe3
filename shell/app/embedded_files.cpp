/*
 * Finds a compiled-in file by a linear search and unpacks it into a new string on each request,
 * without caching.
 */
#include "shell/app/embedded_files.h"

#include <brotli/decode.h>

namespace brenvik {

std::optional<std::string> embedded_file(std::string_view path) {
  for (const EmbeddedFile &f : embedded_files()) {
    if (f.path != path) continue;
    std::string out(f.size, '\0');
    // In: the room available; out: the bytes written, which must equal the recorded size.
    size_t size = out.size();
    auto result = BrotliDecoderDecompress(f.compressed.size(),
                                          reinterpret_cast<const uint8_t *>(f.compressed.data()),
                                          &size, reinterpret_cast<uint8_t *>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != f.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace brenvik
