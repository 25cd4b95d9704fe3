/*
 * Turns phrase lines into a token automaton and caches it. Each trimmed line yields case variants,
 * each variant is encoded with and without a leading space, and the sequences that pass
 * sequence_usable are inserted into the trie; failure links follow once it is complete.
 * update_phrase_trie swaps the result into the globals, so it must not run while a search is still
 * reading phrase_trie.
 */
#include "engine/search/phrase_trie.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace velmor {

std::vector<PhraseTrieNode> phrase_trie(1);
std::string phrase_trie_text;
uint64_t phrase_trie_model_serial = 0;
bool phrase_trie_built = false;

namespace {

constexpr uint8_t kNormalToken = 0;
constexpr uint8_t kByteToken = 4;

// Case mapping is ASCII-only on purpose: the host may set a locale in which the C
// library would map single bytes of UTF-8 sequences.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && is_trim_byte(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_trim_byte(line.back())) line.remove_suffix(1);
  return line;
}

// The line as written comes first, then the lower-case and title-case forms that differ from it:
// "new york" gives two variants, "NASA hub" gives three.
std::vector<std::string> case_variants(std::string_view line) {
  std::vector<std::string> variants;
  variants.emplace_back(line);
  std::string lower(line);
  for (char &c : lower) c = ascii_lower(c);
  std::string title(line);
  for (size_t i = 0; i < title.size(); ++i)
    title[i] = (i == 0 || line[i - 1] == ' ') ? ascii_upper(line[i]) : ascii_lower(line[i]);
  for (std::string *v : {&lower, &title})
    if (std::find(variants.begin(), variants.end(), *v) == variants.end())
      variants.push_back(std::move(*v));
  return variants;
}

bool sequence_usable(const std::vector<int32_t> &ids, const PhraseVocabulary &vocabulary) {
  if (ids.empty()) return false;
  for (const int32_t id : ids) {
    // The search indexes logits and its mark mask with these ids: only text ids may
    // enter (a missing byte token, for one, comes back as -1).
    if (id < 0 || id >= vocabulary.text_token_limit) return false;
    // An id past the end of token_types has no type to refuse it and passes.
    if (static_cast<size_t>(id) < vocabulary.token_types.size()) {
      const uint8_t type = vocabulary.token_types[static_cast<size_t>(id)];
      if (type != kNormalToken && type != kByteToken) return false;
    }
  }
  return true;
}

const std::pair<int32_t, int32_t> *find_edge(const PhraseTrieNode &node, int32_t token) {
  // Binary search, which is why insert_sequence must keep children sorted by token id.
  const auto it = std::lower_bound(
      node.children.begin(), node.children.end(), token,
      [](const std::pair<int32_t, int32_t> &edge, int32_t t) { return edge.first < t; });
  if (it == node.children.end() || it->first != token) return nullptr;
  return &*it;
}

void insert_sequence(std::vector<PhraseTrieNode> &trie, const std::vector<int32_t> &ids,
                     bool start_only) {
  int32_t current = 0;
  for (const int32_t id : ids) {
    const auto *edge = find_edge(trie[static_cast<size_t>(current)], id);
    if (edge != nullptr && edge->second >= 0) {
      current = edge->second;
      continue;
    }
    PhraseTrieNode node;
    node.depth = trie[static_cast<size_t>(current)].depth + 1;
    // Marking the first node is enough: no failure link points at it, and therefore none reaches
    // the nodes below it.
    node.start_only = (current == 0 && start_only) ? 1 : 0;
    const auto index = static_cast<int32_t>(trie.size());
    trie.push_back(std::move(node));
    // Looked up only after the push_back, which may move the nodes and would leave an earlier
    // reference or edge pointer dangling.
    auto &children = trie[static_cast<size_t>(current)].children;
    const auto at = std::lower_bound(
        children.begin(), children.end(), id,
        [](const std::pair<int32_t, int32_t> &edge, int32_t t) { return edge.first < t; });
    children.insert(at, {id, index});
    current = index;
  }
  trie[static_cast<size_t>(current)].terminal = 1;
}

void link_failures(std::vector<PhraseTrieNode> &trie) {
  // Breadth first, because a child's link is derived from its parent's, and that one must already
  // be final.
  std::deque<int32_t> queue{0};
  while (!queue.empty()) {
    const int32_t t = queue.front();
    queue.pop_front();
    for (const auto &[token, child] : trie[static_cast<size_t>(t)].children) {
      int32_t failure = 0;
      // Children of the root keep failure 0; searching from the root would find the child's own
      // edge and link it to itself.
      if (t != 0) {
        int32_t w = trie[static_cast<size_t>(t)].failure;
        for (;;) {
          const auto *edge = find_edge(trie[static_cast<size_t>(w)], token);
          if (edge != nullptr && edge->second >= 0 &&
              trie[static_cast<size_t>(edge->second)].start_only == 0) {
            // With phrases A B C and B D, the node for A B links to the node for B, so a
            // hypothesis that has spelled A B can still continue with D.
            failure = edge->second;
            break;
          }
          if (w == 0) break;
          w = trie[static_cast<size_t>(w)].failure;
        }
      }
      trie[static_cast<size_t>(child)].failure = failure;
      queue.push_back(child);
    }
  }
}

}  // namespace

std::vector<PhraseTrieNode> build_phrase_trie(std::string_view phrases,
                                              const PhraseVocabulary &vocabulary) {
  std::vector<PhraseTrieNode> trie(1);
  size_t begin = 0;
  // The last line needs no newline, and empty text passes through once and leaves just the root.
  for (;;) {
    const size_t newline = phrases.find('\n', begin);
    const size_t end = newline == std::string_view::npos ? phrases.size() : newline;
    const std::string_view line = trim_line(phrases.substr(begin, end - begin));
    if (!line.empty()) {
      for (const std::string &variant : case_variants(line)) {
        // The spaced form matches a phrase in running text; the bare form below serves a phrase
        // that opens the hypothesis.
        const std::vector<int32_t> spaced = vocabulary.encode(" " + variant);
        if (sequence_usable(spaced, vocabulary)) insert_sequence(trie, spaced, false);
        const std::vector<int32_t> bare = vocabulary.encode(variant);
        if (sequence_usable(bare, vocabulary)) insert_sequence(trie, bare, true);
      }
    }
    if (newline == std::string_view::npos) break;
    begin = newline + 1;
  }
  // Must wait for all lines, since a later phrase can add the node an earlier one should link to.
  link_failures(trie);
  return trie;
}

void update_phrase_trie(const char *phrases, uint64_t model_serial,
                        const PhraseVocabulary &vocabulary) {
  const std::string_view text = phrases == nullptr ? std::string_view() : phrases;
  // Keyed by the load serial, never the record's address: a model loaded into the
  // memory of the one it replaced may have another vocabulary.
  if (phrase_trie_built && phrase_trie_model_serial == model_serial && phrase_trie_text == text)
    return;
  std::vector<PhraseTrieNode> trie;
  std::string copy;
  // Everything that can throw works on locals, so the globals are never left half updated; the
  // swaps below allocate nothing.
  try {
    trie = build_phrase_trie(text, vocabulary);
    copy.assign(text);
  } catch (...) {
    // The old trie may belong to a replaced model: fall back to the root alone, which
    // fits every model, and build again on the next call. Shrinking allocates nothing.
    phrase_trie.resize(1);
    phrase_trie[0].children.clear();
    phrase_trie_built = false;
    throw;
  }
  phrase_trie.swap(trie);
  phrase_trie_text.swap(copy);
  phrase_trie_model_serial = model_serial;
  phrase_trie_built = true;
}

}  // namespace velmor
