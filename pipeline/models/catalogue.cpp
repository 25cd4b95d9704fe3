/*
 * Turns JSON text into a checked catalogue, holds the one in use and answers language questions
 * from it. The reading helpers throw at the first fault and parse_catalogue turns that into a
 * failed result, so one bad entry rejects the whole text. The lookups all go through catalogue(),
 * which parses the compiled-in text on first use unless a replacement is already active. They hand
 * out pointers into a catalogue that is never freed.
 */
#include "pipeline/models/catalogue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/languages.h"
#include "pipeline/models/models_folder.h"

namespace brenvik {

extern const char kBuiltinCatalogueText[];

namespace {

using nlohmann::json;

struct CatalogueFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The returned reference points into the caller's JSON tree and is valid only while that tree
// lives.
const json &member(const json &obj, const char *key, const char *where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw CatalogueFault(std::string("missing field `") + key + "` in " + where);
  return *it;
}

std::string string_member(const json &obj, const char *key, const char *where) {
  const json &v = member(obj, key, where);
  if (!v.is_string()) throw CatalogueFault(std::string("`") + key + "` in " + where + " is not a string");
  return v.get<std::string>();
}

std::string code_member(const json &obj, const char *key, const char *where) {
  std::string code = string_member(obj, key, where);
  if (!known_language(code))
    throw CatalogueFault("unknown language code '" + code + "' in " + where);
  return code;
}

bool is_lower_hex_digest(const std::string &s) {
  // A SHA-256 digest has 32 bytes, written as two digits each. Upper-case digits are refused, so a
  // digest has a single spelling.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool url_allowed(const std::string &url, bool allow_loopback_http) {
  // The prefix alone has 8 characters, so something must follow it.
  if (url.starts_with("https://") && url.size() > 8) return true;
  if (!allow_loopback_http) return false;
  // The colon or slash after the host is part of the match, so a longer host name that merely
  // begins with localhost is refused.
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") ||
         url.starts_with("http://localhost:") || url.starts_with("http://localhost/");
}

Asset read_asset(const json &obj, const char *where, bool allow_loopback_http) {
  if (!obj.is_object()) throw CatalogueFault(std::string(where) + " is not an object");
  Asset a;
  a.url = string_member(obj, "url", where);
  const json &size = member(obj, "size", where);
  // The parser marks only whole numbers from 0 up to the 64-bit limit as unsigned, so -1, 1.5 and
  // larger numbers fail here.
  if (!size.is_number_unsigned())
    throw CatalogueFault(std::string("`size` in ") + where + " is not a non-negative integer");
  a.size = size.get<uint64_t>();
  a.sha256 = string_member(obj, "sha256", where);
  if (!a.sha256.empty() && !is_lower_hex_digest(a.sha256))
    throw CatalogueFault(std::string("`sha256` in ") + where +
                         " is not 64 lower-case hexadecimal digits");
  // An empty url is accepted only with an empty digest, while a url without a digest passes. The
  // size is required in either case.
  if (a.url.empty()) {
    if (!a.sha256.empty()) throw CatalogueFault(std::string(where) + " has a digest but no url");
  } else if (!url_allowed(a.url, allow_loopback_http)) {
    throw CatalogueFault(std::string("`url` in ") + where + " is not an https url");
  }
  return a;
}

Catalogue read_catalogue(const json &root, bool allow_loopback_http) {
  if (!root.is_object()) throw CatalogueFault("the catalogue is not an object");
  Catalogue c;
  c.brenvik = read_asset(member(root, "brenvik", "the catalogue"), "brenvik", allow_loopback_http);
  const json &packs = member(root, "packs", "the catalogue");
  if (!packs.is_array()) throw CatalogueFault("`packs` is not an array");
  for (const json &p : packs) {
    if (!p.is_object()) throw CatalogueFault("a pack is not an object");
    Pack pack;
    pack.from = code_member(p, "from", "a pack");
    pack.to = code_member(p, "to", "a pack");
    // English must be at exactly one end: en to de passes, de to fr fails the second test and en
    // to en the first.
    if (pack.from == pack.to || (pack.from != "en" && pack.to != "en"))
      throw CatalogueFault("pack " + pack.from + "_" + pack.to +
                           " is not between English and another language");
    pack.asset = read_asset(p, "a pack", allow_loopback_http);
    c.packs.push_back(std::move(pack));
  }
  const json &speech = member(root, "speech", "the catalogue");
  if (!speech.is_array()) throw CatalogueFault("`speech` is not an array");
  for (const json &s : speech) {
    if (!s.is_object()) throw CatalogueFault("a speech model is not an object");
    SpeechModel model;
    model.language = code_member(s, "language", "a speech model");
    model.asset = read_asset(s, "a speech model", allow_loopback_http);
    c.speech.push_back(std::move(model));
  }
  return c;
}

// Null until the first catalogue is installed, by either catalogue() or use_catalogue.
std::atomic<const Catalogue *> active{nullptr};
std::once_flag builtin_once;

}  // namespace

Result<Catalogue> parse_catalogue(std::string_view text, bool allow_loopback_http) {
  try {
    // The JSON tree is a temporary, which is fine because the entries copy their strings out of
    // it.
    return read_catalogue(json::parse(text.begin(), text.end()), allow_loopback_http);
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}

std::string_view builtin_catalogue_text() { return kBuiltinCatalogueText; }

namespace {

// Every catalogue made stays listed here for the rest of the process, so none is ever
// freed nor counted as lost.
const Catalogue *keep_catalogue(Catalogue c) {
  static std::mutex made_mutex;
  // The list itself is never deleted, so destructors running at exit don't free the catalogues.
  static auto *made = new std::vector<std::unique_ptr<const Catalogue>>();
  // Each catalogue has its own allocation, so its address holds when the vector grows.
  auto fresh = std::make_unique<const Catalogue>(std::move(c));
  const Catalogue *out = fresh.get();
  std::lock_guard lock(made_mutex);
  made->push_back(std::move(fresh));
  return out;
}

}  // namespace

const Catalogue &catalogue() {
  // Threads that arrive during the first call wait here until it is done, so the load below never
  // sees null.
  std::call_once(builtin_once, [] {
    // A replacement made before the first use spares the parsing of the built-in text.
    if (active.load()) return;
    auto parsed = parse_catalogue(builtin_catalogue_text());
    if (!parsed) {
      // A build fault: the compiled-in text is checked by the tests.
      std::fprintf(stderr, "models.json is valid: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    const Catalogue *expected = nullptr;
    // Stores only if the pointer is still null, so a replacement made during the parsing wins.
    active.compare_exchange_strong(expected, keep_catalogue(std::move(*parsed)));
  });
  return *active.load();
}

void use_catalogue(Catalogue replacement) {
  // The previous catalogue is kept: references into it may still be held.
  active.store(keep_catalogue(std::move(replacement)));
}

std::vector<const Pack *> packs_for_language(std::string_view code) {
  std::vector<const Pack *> out;
  // Parsed packs all have English at one end, so "en" would otherwise match the whole list.
  if (code == "en") return out;
  for (const Pack &p : catalogue().packs)
    if (p.from == code || p.to == code) out.push_back(&p);
  return out;
}

const SpeechModel *speech_model_for(std::string_view code) {
  // The first entry wins when a language is listed twice.
  for (const SpeechModel &m : catalogue().speech)
    if (m.language == code) return &m;
  return nullptr;
}

bool is_spoken_language(std::string_view code) {
  return is_engine_language(code) || speech_model_for(code) != nullptr;
}

bool is_language_installed(const std::filesystem::path &models_dir, std::string_view code) {
  // Both directions count: with de to en and en to de listed, "de" needs the two of them on disk.
  // A language with neither packs nor a speech model counts as installed.
  for (const Pack *p : packs_for_language(code))
    if (!is_pack_installed(models_dir, p->from, p->to)) return false;
  if (speech_model_for(code) && !entry_exists(speech_model_path(models_dir, code))) return false;
  return true;
}

Result<void> check_speech_language(const std::filesystem::path &models_dir, std::string_view code) {
  if (!is_spoken_language(code))
    return fail("'" + std::string(code) + "' can't be spoken, only translated into");
  // A language with its own speech model needs its packs as well as the model; an engine language
  // without one passes with nothing downloaded.
  if (speech_model_for(code) && !is_language_installed(models_dir, code))
    return fail("Download " + language_name(code) + " in Languages\u2026 to transcribe it.");
  return {};
}

}  // namespace brenvik
