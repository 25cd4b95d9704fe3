#include "pipeline/translate/language_packs.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>

#include "core/json_text.h"
#include "core/languages.h"
#include "core/regular_file.h"
#include "pipeline/translate/sentences.h"

namespace brenvik {

LoadedPack::LoadedPack() = default;
LoadedPack::LoadedPack(LoadedPack &&) noexcept = default;
LoadedPack &LoadedPack::operator=(LoadedPack &&) noexcept = default;
LoadedPack::~LoadedPack() = default;

namespace {

std::string spm_error_text(const sentencepiece::util::Status &status) {
  std::string text = status.message();
  return text.empty() ? status.ToString() : text;
}

// A pack file that a library opens by its path: refused first unless it is a regular
// file, so that a FIFO or a device cannot hold the worker inside the library's open or
// read, and every job queued behind it; likewise one larger than `max_bytes`, which the
// library would read whole into memory. A folder, or a file that cannot be opened, is
// left to the library, whose own text says what is wrong with it.
Result<void> check_pack_file(const std::filesystem::path &file, uint64_t max_bytes = UINT64_MAX) {
  auto opened = open_regular_file(file, max_bytes);
  if (!opened && opened.error().fault == FileFault::not_regular)
    return fail("not a regular file: " + to_valid_utf8(file.string()));
  if (!opened && opened.error().fault == FileFault::too_large)
    return fail(file_too_large_text(file));
  return {};
}

// Every file directly in the model folder: which of them CTranslate2 reads is its own
// business (the weights, the configuration, the vocabularies in their several names).
Result<void> check_model_folder(const std::filesystem::path &folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A model folder that cannot be listed is the library's to report.
  if (ec) return {};
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return {};
    if (auto checked = check_pack_file(it->path()); !checked) return checked;
  }
  return {};
}

// Far above any real vocabulary (the largest are a few megabytes).
constexpr uint64_t MAX_VOCABULARY_BYTES = 64ull << 20;

Result<std::unique_ptr<sentencepiece::SentencePieceProcessor>> load_processor(
    const std::filesystem::path &file) {
  if (auto checked = check_pack_file(file, MAX_VOCABULARY_BYTES); !checked)
    return fail(checked.error());
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  // A folder opens as a stream and then throws from its first read instead of failing
  // the load; its text is the cause like any other of the library's.
  try {
    const auto status = processor->Load(file.string());
    if (!status.ok()) return fail(spm_error_text(status));
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  return processor;
}

// A prefix is one short token; a metadata file past this is not one of ours, and read
// whole it could take all the memory there is (a sparse file claims any size for free).
constexpr size_t MAX_METADATA_BYTES = 1 << 20;

// The "source_prefix" string of metadata.json; anything else there means no prefix,
// and so does a metadata.json that is not a regular file or is larger than the limit.
std::optional<std::string> read_source_prefix(const std::filesystem::path &file) {
  auto bytes = read_whole_file(file, MAX_METADATA_BYTES);
  if (!bytes) return std::nullopt;
  const auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto it = json.find("source_prefix");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<LoadedPack> load_pack(const std::filesystem::path &folder, std::string key,
                             std::string_view from, std::string_view to) {
  const auto damaged = [&](Error cause) {
    return fail(cause.context(fmt::format("the {}→{} language pack is damaged", from, to)));
  };
  LoadedPack pack;
  pack.key = std::move(key);
  std::error_code ec;
  if (std::filesystem::exists(folder / "source.spm", ec)) {
    auto source = load_processor(folder / "source.spm");
    if (!source) return damaged(source.error());
    auto target = load_processor(folder / "target.spm");
    if (!target) return damaged(target.error());
    pack.source = std::move(*source);
    pack.target = std::move(*target);
  } else {
    auto source = load_processor(folder / "sentencepiece.model");
    if (!source) return damaged(source.error());
    auto target = load_processor(folder / "sentencepiece.model");
    if (!target) return damaged(target.error());
    pack.source = std::move(*source);
    pack.target = std::move(*target);
  }
  pack.source_prefix = read_source_prefix(folder / "metadata.json");
  if (auto checked = check_model_folder(folder / "model"); !checked)
    return damaged(checked.error());
  auto translator = Ct2Translator::load(folder / "model");
  if (!translator) return damaged(translator.error());
  pack.translator = std::move(*translator);
  return pack;
}

// One hop: every sentence through one pack in a single batch call.
Result<std::vector<std::string>> translate_hop(LoadedPack &pack,
                                               const std::vector<std::string> &sentences) {
  std::vector<std::vector<std::string>> batch;
  batch.reserve(sentences.size());
  for (const auto &sentence : sentences) {
    std::vector<std::string> pieces;
    const auto status = pack.source->Encode(sentence, &pieces);
    if (!status.ok()) return fail(spm_error_text(status));
    if (pack.source_prefix) pieces.insert(pieces.begin(), *pack.source_prefix);
    batch.push_back(std::move(pieces));
  }
  auto results = pack.translator->translate_batch(batch);
  if (!results) return fail(results.error());
  if (results->size() != sentences.size()) return fail("no results are returned");

  std::vector<std::string> out;
  out.reserve(results->size());
  for (const auto &tokens : *results) {
    if (!tokens) return fail("no results are returned");
    std::string text;
    const auto status = pack.target->Decode(*tokens, &text);
    if (!status.ok()) return fail(spm_error_text(status));
    // Word boundaries the processor left as "▁" (tokens it does not know) become spaces.
    std::string spaced;
    spaced.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
        spaced += ' ';
        i += 3;
      } else {
        spaced += text[i++];
      }
    }
    out.push_back(collapse_unicode_space(spaced));
  }
  return out;
}

std::string join_sentences(const std::vector<std::string> &sentences) {
  std::string out;
  for (const auto &s : sentences) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Result<LoadedPack *> get_pack(TranslateWorkerState &state, std::string_view from,
                              std::string_view to) {
  std::string key = fmt::format("{}_{}", from, to);
  auto &cache = state.cache;
  const auto hit = std::find_if(cache.begin(), cache.end(),
                                [&](const LoadedPack &p) { return p.key == key; });
  if (hit != cache.end()) {
    std::rotate(hit, hit + 1, cache.end());
    return &cache.back();
  }

  const auto not_installed = [&] {
    return fail(fmt::format("the {}→{} language pack is not installed", from, to));
  };
  // The folder is named only from the language table's own codes, so no outside text
  // ever forms a path; any other code has no pack.
  const auto known_from = known_language(from);
  const auto known_to = known_language(to);
  if (!known_from || !known_to) return not_installed();
  const auto folder = state.packs_dir / fmt::format("{}_{}", *known_from, *known_to);
  std::error_code ec;
  const auto model_status = std::filesystem::status(folder / "model", ec);
  if (ec || !std::filesystem::exists(model_status)) return not_installed();

  // Python or CTranslate2 missing is no fault of the pack: say what is missing instead.
  if (auto ready = Ct2Translator::translation_runtime_ready(); !ready) return fail(ready.error());
  auto pack = load_pack(folder, std::move(key), from, to);
  if (!pack) return fail(pack.error());
  if (cache.size() >= PACK_CACHE_SIZE) cache.erase(cache.begin());
  cache.push_back(std::move(*pack));
  return &cache.back();
}

Result<std::string> translate_with_packs(TranslateWorkerState &state, std::string_view text,
                                         std::string_view from, std::string_view to) {
  auto sentences = split_sentences(text);
  if (sentences.empty()) return std::string();
  if (from == to) return join_sentences(sentences);

  std::vector<std::pair<std::string_view, std::string_view>> hops;
  if (from == "en" || to == "en") {
    hops.emplace_back(from, to);
  } else {
    hops.emplace_back(from, "en");
    hops.emplace_back("en", to);
  }
  for (const auto &[hop_from, hop_to] : hops) {
    auto pack = get_pack(state, hop_from, hop_to);
    if (!pack) return fail(pack.error());
    auto translated = translate_hop(**pack, sentences);
    if (!translated) return fail(translated.error());
    sentences = std::move(*translated);
  }
  return join_sentences(sentences);
}

void clear_loaded_packs(TranslateWorkerState &state) {
  // First to last, as they were loaded; each takes its translator and processors along.
  while (!state.cache.empty()) state.cache.erase(state.cache.begin());
}

}  // namespace brenvik
