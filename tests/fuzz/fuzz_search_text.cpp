// The text rules of decoding on arbitrary bytes: the caller's phrase list through the
// phrase trie build, and token texts through word assembly and sentence ends. Input:
// a language byte, then NUL-separated parts; the first part is the phrase list, the
// rest are token texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/phrase_trie.h"
#include "engine/search/sentence_ends.h"
#include "engine/search/word_timing.h"
#include "tests/support/piece_vocabulary.h"

namespace {

// Built on first use and kept const, so each run encodes against the same pieces.
const velmor::testing::PieceVocabulary &vocabulary() {
  static const velmor::testing::PieceVocabulary vocab = [] {
    velmor::testing::PieceVocabulary v;
    for (const char *p :
         {" the", " a", "b", "c", " (", ".", ",", "\xC3\xA9", " \xC3\x89", "<0x41>"})
      v.add(p);
    v.add("<|x|>", 3);
    v.add(" s", 1);
    return v;
  }();
  return vocab;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const char *const kCodes[] = {"en", "de", "fr", "es", "it", "nl", "pl", ""};
  const std::string_view language = kCodes[data[0] % 8];
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<std::string> parts;
  size_t begin = 0;
  // Splits at zero bytes and keeps empty parts: bytes a, 0, 0, b give "a", "" and "b". A part is
  // stored before either exit is tested, so parts[0] exists even for a one-byte input. The loop
  // stops at 65 parts and drops the rest, which leaves at most 64 token texts.
  for (;;) {
    const size_t nul = rest.find('\0', begin);
    parts.emplace_back(
        rest.substr(begin, nul == std::string_view::npos ? rest.size() - begin : nul - begin));
    if (nul == std::string_view::npos || parts.size() > 64) break;
    begin = nul + 1;
  }

  velmor::PhraseVocabulary phrases;
  phrases.encode = [](std::string_view text) { return vocabulary().encode(text); };
  phrases.token_types = vocabulary().types;
  phrases.text_token_limit = 9;
  const auto trie = velmor::build_phrase_trie(parts[0], phrases);
  // Every failure link must name a node of the trie, so a negative index traps as well.
  for (const velmor::PhraseTrieNode &node : trie)
    if (node.failure < 0 || static_cast<size_t>(node.failure) >= trie.size()) __builtin_trap();

  std::vector<std::string> pieces(parts.begin() + 1, parts.end());
  std::vector<float> probabilities(pieces.size(), 0.5f);
  std::vector<int32_t> path;
  // One more entry than there are pieces: two pieces give 0, 3, 6. With none, the path is just 0
  // and the last argument below becomes -1.
  for (size_t i = 0; i <= pieces.size(); ++i) path.push_back(static_cast<int32_t>(i * 3));
  const auto words = velmor::assemble_words(pieces, probabilities, path, 0.02,
                                            static_cast<int32_t>(pieces.size()) - 1);
  const std::string_view list = velmor::abbreviations_for_language(language);
  // Runs to words.size() itself, so the index one past the last word is asked about too, even when
  // there are no words.
  for (size_t i = 0; i <= words.size(); ++i) velmor::word_ends_sentence(words, i, list);

  std::vector<velmor::EngineWord> raw;
  // The same texts again, each as a word of its own, so the sentence rules also see them without
  // assembly.
  for (const std::string &p : pieces) raw.push_back(velmor::EngineWord{p, 0.0, 0.0, 0.0});
  for (size_t i = 0; i < raw.size(); ++i) {
    velmor::word_ends_sentence(raw, i, list);
    velmor::starts_with_capital(raw[i].text, (i & 1) != 0);
  }
  return 0;
}
