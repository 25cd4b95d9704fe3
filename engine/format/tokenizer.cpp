/*
 * Parses the vocabulary blob into lookup tables and converts between text and token ids with them.
 * load_vocabulary must succeed first, since encoding relies on the sorted ids and the
 * longest-first special pieces it builds. Encoding turns spaces into markers, cuts the text at
 * special pieces and hands the spans between them to bpe_encode_span, which merges neighbouring
 * characters and looks each result up through piece_to_id. Decoding joins the pieces and raw bytes
 * first and turns markers back into spaces last.
 */
#include "engine/format/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

#include "engine/format/byte_reader.h"

namespace velmor {
namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";

// Unsigned byte order, a proper prefix before the longer piece.
int compare_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // memcmp is skipped for a zero length because an empty view may hold a null pointer, which
  // memcmp must not receive.
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the UTF-8 character that starts with `lead`; stray bytes count alone.
size_t utf8_length(uint8_t lead) {
  // The lead byte's high bits give the length: 0xE2 masks to 0xE0, so 3. Continuation bytes (0x80
  // to 0xBF) match no pattern and count as 1. Callers clamp the result to the bytes that remain.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_silent(uint8_t type) { return type == kTokenSilent1 || type == kTokenSilent2; }

// Scanning byte by byte is enough: 0xE2 is a lead byte, so in valid UTF-8 a marker cannot match
// from the middle of another character.
std::string markers_to_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kMarker.size(), kMarker) == 0) {
      out.push_back(' ');
      i += kMarker.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// A node of a doubly linked list kept in a vector, so links are indices and -1 ends the list. It
// covers a byte range of the span; length 0 marks a symbol absorbed by its left neighbour.
struct Symbol {
  size_t start;
  size_t length;
  int32_t previous;
  int32_t next;
};

// A proposed merge of symbol `left` with its successor. merged_length records their joint size
// when queued and later shows whether the proposal still holds.
struct MergeCandidate {
  float score;
  int32_t left;
  size_t merged_length;
  int32_t id;
};

// Higher score first, then the lower left index. A NaN score ranks lowest, so the
// ordering stays a strict weak order whatever the file holds.
struct MergeOrder {
  static float key(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }
  bool operator()(const MergeCandidate &a, const MergeCandidate &b) const {
    const float ka = key(a.score), kb = key(b.score);
    if (ka != kb) return ka < kb;
    // The priority queue pops its greatest element, so the comparison is reversed: with equal
    // scores the higher index counts as smaller and the leftmost pair pops first.
    return a.left > b.left;
  }
};

using MergeQueue = std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, MergeOrder>;

// Queues the pair starting at `left` only if its joined bytes are a piece. Linked neighbours are
// adjacent in the span, so the pair can be looked up in place without copying.
void queue_merge_candidate(const Tokenizer &tokenizer, std::string_view span,
                           const std::vector<Symbol> &symbols, int32_t left, MergeQueue &queue) {
  const Symbol &a = symbols[left];
  if (a.next < 0) return;
  const Symbol &b = symbols[a.next];
  const size_t merged = a.length + b.length;
  const int32_t id = piece_to_id(tokenizer, span.data() + a.start, merged);
  if (id >= 0) queue.push({tokenizer.scores[id], left, merged, id});
}

}  // namespace

// The blob is a 24-byte header followed by n entries of f32 score, u8 type, u16 length and the
// piece's bytes. Earlier contents are dropped first. After a false return the tokenizer may be
// partly filled and must not be used.
bool load_vocabulary(Tokenizer &tokenizer, const uint8_t *blob, uint64_t size,
                     uint32_t expected_count) {
  Tokenizer &t = tokenizer;
  destroy_tokenizer(t);
  if (blob == nullptr || size <= 23) return false;
  const uint32_t n = read_u32(blob);
  t.reserved_token = read_u32(blob + 4);
  t.end_token = read_u32(blob + 8);
  t.start_token = read_u32(blob + 12);
  t.unknown_token = read_u32(blob + 16);
  t.leading_marker = blob[20];
  t.byte_fallback = blob[21];
  if (expected_count != 0 && n != expected_count) return false;
  // An entry takes at least 7 bytes, so this bounds n before anything is allocated from it: a
  // 38-byte blob can hold at most (38 - 24) / 7 = 2 tokens.
  if ((size - 24) / 7 < n) return false;

  t.pieces.resize(n);
  t.scores.resize(n);
  t.token_types.resize(n);
  t.token_byte.assign(n, -1);
  std::fill(std::begin(t.byte_token), std::end(t.byte_token), -1);
  uint64_t at = 24;
  for (uint32_t i = 0; i < n; ++i) {
    // `at` never passes `size`, so the unsigned subtraction cannot wrap.
    if (size - at < 7) return false;
    const float score = read_f32(blob + at);
    const uint8_t type = blob[at + 4];
    const uint16_t length = read_u16(blob + at + 5);
    at += 7;
    if (size - at < length) return false;
    t.pieces[i].assign(reinterpret_cast<const char *>(blob + at), length);
    at += length;
    t.scores[i] = score;
    t.token_types[i] = type;
    if (type == kTokenSpecial) {
      // An empty special piece would match everywhere without advancing.
      if (length != 0) t.special_pieces.push_back(t.pieces[i]);
    } else if (type == kTokenByte) {
      const std::string &piece = t.pieces[i];
      // The hex digits sit at indices 3 and 4: "<0x41>" gives 16 x 4 + 1 = 65. If two tokens name
      // the same byte, the later id stays in byte_token.
      if (piece.size() < 5) return false;
      const int high = hex_digit(piece[3]), low = hex_digit(piece[4]);
      if (high < 0 || low < 0) return false;
      const int byte = 16 * high + low;
      t.token_byte[i] = static_cast<int16_t>(byte);
      t.byte_token[byte] = static_cast<int32_t>(i);
    }
  }

  // encode_text takes the first special piece that matches, so longest first makes it the longest
  // match.
  std::stable_sort(t.special_pieces.begin(), t.special_pieces.end(),
                   [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  t.sorted_ids.resize(n);
  for (uint32_t i = 0; i < n; ++i) t.sorted_ids[i] = static_cast<int32_t>(i);
  std::sort(t.sorted_ids.begin(), t.sorted_ids.end(), [&t](int32_t a, int32_t b) {
    const int c = compare_bytes(t.pieces[a], t.pieces[b]);
    // Placing the larger id first among equal pieces makes the lower bound in piece_to_id land on
    // it.
    return c != 0 ? c < 0 : a > b;
  });
  // The four header ids must be valid indices, which also rejects an empty vocabulary.
  return t.reserved_token < n && t.end_token < n && t.start_token < n && t.unknown_token < n;
}

int32_t piece_to_id(const Tokenizer &tokenizer, const char *bytes, size_t length) {
  const std::string_view key(bytes, length);
  // Binary search over the ids in piece order. If ids 3 and 9 share a piece, they are stored as 9,
  // 3 and the result is 9.
  const auto it = std::lower_bound(tokenizer.sorted_ids.begin(), tokenizer.sorted_ids.end(), key,
                                   [&tokenizer](int32_t id, std::string_view k) {
                                     return compare_bytes(tokenizer.pieces[id], k) < 0;
                                   });
  if (it == tokenizer.sorted_ids.end() || compare_bytes(tokenizer.pieces[*it], key) != 0) return -1;
  return *it;
}

void bpe_encode_span(const Tokenizer &tokenizer, std::string_view span, std::vector<int32_t> &out) {
  if (span.empty()) return;
  std::vector<Symbol> symbols;
  for (size_t at = 0; at < span.size();) {
    // A character cut off at the end of the span is shortened to the bytes present.
    const size_t length = std::min(utf8_length(static_cast<uint8_t>(span[at])), span.size() - at);
    const int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back({at, length, index - 1, -1});
    if (index > 0) symbols[index - 1].next = index;
    at += length;
  }

  MergeQueue queue;
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(symbols.size()); ++i)
    queue_merge_candidate(tokenizer, span, symbols, i, queue);
  while (!queue.empty()) {
    const MergeCandidate c = queue.top();
    queue.pop();
    // Comparing lengths is enough to detect change: live symbols only grow, so the sum equals the
    // queued one only if neither side has merged since.
    Symbol &left = symbols[c.left];
    // Stale candidates: a side has merged into something else since they were queued.
    if (left.length == 0 || left.next < 0 ||
        left.length + symbols[left.next].length != c.merged_length)
      continue;
    Symbol &right = symbols[left.next];
    left.length = c.merged_length;
    // Length 0 invalidates queued candidates that start at the absorbed symbol.
    right.length = 0;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].previous = c.left;
    // Only the pairs on either side of the merged symbol are new; other queued candidates remain
    // usable.
    if (left.previous >= 0) queue_merge_candidate(tokenizer, span, symbols, left.previous, queue);
    queue_merge_candidate(tokenizer, span, symbols, c.left, queue);
  }

  // Merges always absorb the right side, so symbol 0 survives and heads the list.
  for (int32_t i = 0; i >= 0; i = symbols[i].next) {
    const Symbol &s = symbols[i];
    const int32_t id = piece_to_id(tokenizer, span.data() + s.start, s.length);
    if (id >= 0) {
      out.push_back(id);
    } else if (!tokenizer.byte_fallback) {
      out.push_back(static_cast<int32_t>(tokenizer.unknown_token));
    } else {
      // A three-byte character without a piece becomes three ids, one per byte.
      for (size_t k = 0; k < s.length; ++k) {
        const int32_t byte_id = tokenizer.byte_token[static_cast<uint8_t>(span[s.start + k])];
        // A vocabulary without this byte's token spells it as unknown, never as -1.
        out.push_back(byte_id >= 0 ? byte_id : static_cast<int32_t>(tokenizer.unknown_token));
      }
    }
  }
}

std::vector<int32_t> encode_text(const Tokenizer &tokenizer, std::string_view text,
                                 bool add_leading_marker) {
  std::vector<int32_t> out;
  // Empty text yields no ids, not even for a leading marker.
  if (text.empty()) return out;
  std::string normal;
  normal.reserve(text.size() + 3);
  // With the marker enabled, "a b" becomes marker, a, marker, b: 8 bytes.
  if (add_leading_marker && tokenizer.leading_marker) normal += kMarker;
  for (char c : text) {
    if (c == ' ')
      normal += kMarker;
    else
      normal.push_back(c);
  }

  const std::string_view all(normal);
  size_t span_start = 0, at = 0;
  while (at < all.size()) {
    const std::string *match = nullptr;
    for (const std::string &special : tokenizer.special_pieces) {
      if (all.compare(at, special.size(), special) == 0 && all.size() - at >= special.size()) {
        match = &special;
        break;
      }
    }
    if (match) {
      // The ordinary text before the special piece is encoded first to keep the ids in text order;
      // an empty span adds nothing.
      bpe_encode_span(tokenizer, all.substr(span_start, at - span_start), out);
      out.push_back(piece_to_id(tokenizer, match->data(), match->size()));
      at += match->size();
      span_start = at;
    } else {
      // Advancing by whole characters keeps a special piece from matching inside one.
      at += std::min(utf8_length(static_cast<uint8_t>(all[at])), all.size() - at);
    }
  }
  bpe_encode_span(tokenizer, all.substr(span_start), out);
  return out;
}

std::string token_to_text(const Tokenizer &tokenizer, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= tokenizer.pieces.size()) return {};
  const uint8_t type = tokenizer.token_types[id];
  if (is_silent(type)) return {};
  // The result may be one byte of a longer character, so it need not be valid UTF-8 by itself.
  if (type == kTokenByte) return std::string(1, static_cast<char>(tokenizer.token_byte[id]));
  return markers_to_spaces(tokenizer.pieces[id]);
}

std::string decode_tokens(const Tokenizer &tokenizer, std::span<const int32_t> ids) {
  std::string joined;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= tokenizer.pieces.size()) continue;
    const uint8_t type = tokenizer.token_types[id];
    if (is_silent(type)) continue;
    if (type == kTokenByte)
      joined.push_back(static_cast<char>(tokenizer.token_byte[id]));
    else
      joined += tokenizer.pieces[id];
  }
  // Converting after joining also catches a marker spelled by three separate byte tokens.
  std::string text = markers_to_spaces(joined);
  // Undoes the leading marker by dropping one space. This happens on each call, so decoding a
  // sequence in parts would drop a space at the start of each part that begins with one.
  if (tokenizer.leading_marker && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

void destroy_tokenizer(Tokenizer &tokenizer) {
  // Swapping with an empty vector releases the storage, which clear() would not.
  std::vector<std::string>().swap(tokenizer.pieces);
  std::vector<float>().swap(tokenizer.scores);
  std::vector<uint8_t>().swap(tokenizer.token_types);
  std::vector<int32_t>().swap(tokenizer.sorted_ids);
  std::vector<std::string>().swap(tokenizer.special_pieces);
  std::vector<int16_t>().swap(tokenizer.token_byte);
  std::fill(std::begin(tokenizer.byte_token), std::end(tokenizer.byte_token), -1);
  tokenizer.reserved_token = tokenizer.end_token = tokenizer.start_token = 0;
  tokenizer.unknown_token = 0;
  tokenizer.leading_marker = tokenizer.byte_fallback = 0;
}

}  // namespace velmor
