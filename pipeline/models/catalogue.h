// The built-in catalogue of everything the application can download, and the four
// language questions asked of it.
//
// The JSON text is compiled in and parsed once, on first use, into a process-wide
// `Catalogue` that is never freed. Entries are checked when parsed: codes of the
// language table, each pack between English and another language, digests of 64
// lower-case hex digits or empty where no verified file is known, https urls. An entry
// with an empty digest is listed (its size counts) but can never be installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brenvik {

struct Asset {
  std::string url;
  uint64_t size = 0;
  std::string sha256;  // empty: no verified file is known, so it can't be downloaded
  bool operator==(const Asset &) const = default;
};

struct Pack {
  std::string from;
  std::string to;
  Asset asset;
};

struct SpeechModel {
  std::string language;
  Asset asset;
};

struct Catalogue {
  Asset brenvik;
  std::vector<Pack> packs;
  std::vector<SpeechModel> speech;
};

// Reads a catalogue text: keys in any order, every listed key required, others ignored.
// Urls must be https; `allow_loopback_http` also accepts http://127.0.0.1 and
// http://localhost (a developer's or a test's catalogue, never the built-in one).
Result<Catalogue> parse_catalogue(std::string_view json, bool allow_loopback_http = false);

// The process-wide catalogue: the built-in one unless `use_catalogue` replaced it.
const Catalogue &catalogue();

// Replaces the catalogue for the rest of the process; call before other threads read
// it (tools and tests). The old one stays valid.
void use_catalogue(Catalogue replacement);

// The built-in text as compiled in.
std::string_view builtin_catalogue_text();

// Every pack whose from or to is `code`, in catalogue order; none for "en".
std::vector<const Pack *> packs_for_language(std::string_view code);

const SpeechModel *speech_model_for(std::string_view code);

bool is_spoken_language(std::string_view code);

bool is_language_installed(const std::filesystem::path &models_dir, std::string_view code);

// Before transcribing in a chosen language: "'{}' can't be spoken, only translated
// into", or "Download {} in Languages… to transcribe it."
Result<void> check_speech_language(const std::filesystem::path &models_dir, std::string_view code);

}  // namespace brenvik
