// The one bridge to whisper.cpp: a loaded model and its passes. Nothing else in the
// program sees whisper.h; a failure of the library, thrown or returned, comes out of
// here as an error text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "pipeline/speech/whisper_stream.h"

struct whisper_context;

namespace brenvik {

class WhisperContext {
 public:
  // The library's error text when it refuses a model file.
  static constexpr const char *LOAD_FAILED = "Failed to create a new whisper context.";

  // The error is the bare cause ("Failed to create a new whisper context.", or why the
  // file was refused before the library saw it); the caller names the language.
  static Result<std::shared_ptr<WhisperContext>> load(const std::filesystem::path &path);

  ~WhisperContext();
  WhisperContext(const WhisperContext &) = delete;
  WhisperContext &operator=(const WhisperContext &) = delete;

  // One pass over `count` samples at 16 kHz with its own decoding state.
  Result<std::vector<SpeechSegment>> run(const float *samples, size_t count,
                                         const std::string &language) const;

 private:
  explicit WhisperContext(whisper_context *ctx) : ctx_(ctx) {}
  whisper_context *ctx_;
};

// The library's own version, and the one this program was built against.
std::string whisper_library_version();
std::string whisper_built_version();

// The processor features ggml's CPU code uses, in whisper.cpp's own words
// ("WHISPER : ... | CPU : SSE3 = 1 | AVX = 1 | AVX2 = 1 | ..."). Nothing is printed.
std::string whisper_system_info();
// "native" when the set-up built ggml for this machine's processor, "portable" when it
// built the x86-64 baseline on purpose.
std::string whisper_build_kind();

}  // namespace brenvik
