// Translation with the installed language packs: one pack per direction between
// English and another language, the three used last kept loaded on the worker.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/translate/ct2_translator.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace brenvik {

inline constexpr size_t PACK_CACHE_SIZE = 3;

// A loaded pack folder `packs_dir/{from}_{to}`: the translator of `model`, the
// SentencePiece models of both sides, and the optional token put before every source
// sentence.
struct LoadedPack {
  std::string key;
  std::unique_ptr<Ct2Translator> translator;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> source;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> target;
  std::optional<std::string> source_prefix;

  LoadedPack();
  LoadedPack(LoadedPack &&) noexcept;
  LoadedPack &operator=(LoadedPack &&) noexcept;
  ~LoadedPack();
};

// Owned by the "translate" thread alone.
struct TranslateWorkerState {
  std::filesystem::path packs_dir;
  std::vector<LoadedPack> cache;  // least recently used first, at most PACK_CACHE_SIZE
};

// The pack of one direction: from the cache (then most recently used), or loaded and
// appended, evicting the least recently used one when the cache is full.
Result<LoadedPack *> get_pack(TranslateWorkerState &state, std::string_view from,
                              std::string_view to);

// `text` split into sentences and translated from `from` to `to`, through English when
// neither is English. Nothing partial is returned on a failure.
Result<std::string> translate_with_packs(TranslateWorkerState &state, std::string_view text,
                                         std::string_view from, std::string_view to);

// Releases every loaded pack, first to last.
void clear_loaded_packs(TranslateWorkerState &state);

}  // namespace brenvik
