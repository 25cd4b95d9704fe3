/*
 * Decodes one pass by beam search. Position 0 feeds the start token and may settle the language,
 * position 1 feeds the language token, and from there SearchState::expand turns each beam's logits
 * into candidates in one shared pool. The sorted pool yields finished hypotheses and the next
 * beams. Cache slots travel with the beams: a child inherits or copies its parent's slot, and
 * slots left without a child return to the free list.
 */
#include "engine/search/beam_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "engine/search/exp_sum.h"
#include "engine/search/word_timing.h"

namespace velmor {
namespace {

constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
// Finite on purpose: a hypothesis scored minus infinity fails the comparison with it, so its
// tokens never become the result.
constexpr double kNoBestScore = -1e30;
constexpr int32_t kMaxRepeatPeriod = 8;
constexpr int32_t kRepeatCopies = 4;
// Bonus per token of the phrase prefix a hypothesis is matching.
constexpr float kPhraseBonus = 2.0f;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Index of the largest language logit, lowest id on ties; NaN never wins.
int32_t detect_language(std::span<const float> row, int32_t base) {
  int32_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (size_t x = static_cast<size_t>(base); x < row.size(); ++x) {
    const float v = row[x];
    if (std::isnan(v)) continue;
    // Without found, a leading NaN followed only by minus infinities would leave index 0, the NaN
    // entry, as the answer.
    if (!found || v > best_value) {
      best = static_cast<int32_t>(x) - base;
      best_value = v;
      found = true;
    }
  }
  return best;
}

// log of the sum of exp over the text-token logits, NaN logits left out.
float log_normaliser(std::span<const float> row) {
  const float m = max_finite_or_inf(row);
  return m + std::log(sum_shifted_exp(row, m));
}

// Length of the repeated tail of `tokens` to drop (the last three copies of a unit that
// occurs four times in a row at the end), 0 when there is none.
size_t repeated_tail(const std::vector<int32_t> &tokens) {
  const size_t n = tokens.size();
  // Shortest unit first. For a tail of 7 9 7 9 7 9 7 9, k = 1 fails at once and k = 2 matches, so
  // 6 tokens are dropped and one 7 9 stays.
  for (size_t k = 1; k <= kMaxRepeatPeriod && n >= kRepeatCopies * k; ++k) {
    bool repeats = true;
    for (size_t i = n - kRepeatCopies * k; i < n - k && repeats; ++i)
      repeats = tokens[i] == tokens[i + k];
    if (repeats) return (kRepeatCopies - 1) * k;
  }
  return 0;
}

// The working state of one pass. It holds references, so it must not outlive what it was built
// from, and expand expects language_token_base to lie within both the logit row and marks.
struct SearchState {
  const SearchVocabulary &vocabulary;
  const SearchDecoder &decoder;
  const std::vector<PhraseTrieNode> &trie;
  std::vector<int32_t> free_slots;
  std::vector<uint8_t> marks;  // by text token id
  std::vector<int32_t> marked;
  int32_t finished = 0;
  double best = kNoBestScore;

  int32_t take_slot() {
    if (free_slots.empty()) return decoder.add_slot();
    const int32_t slot = free_slots.back();
    free_slots.pop_back();
    return slot;
  }

  void finish(DecodeResult &result, std::vector<int32_t> &&kept, double score, size_t length) {
    // Within a step, candidates arrive in descending raw score, so once five have finished, those
    // ignored here score no higher than the ones already taken.
    if (finished >= kBeamWidth) return;
    // Dividing by length keeps long hypotheses competitive: -6 over 3 tokens gives -2 and beats -5
    // over 2 tokens, which gives -2.5.
    const double normalised = score / static_cast<double>(length == 0 ? 1 : length);
    if (normalised > best) {
      best = normalised;
      result.tokens = std::move(kept);
    }
    ++finished;
  }

  bool valid_node(int32_t node) const {
    return node >= 0 && static_cast<size_t>(node) < trie.size();
  }

  void expand(const Beam &beam, int32_t parent, std::span<const float> row,
              std::vector<BeamCandidate> &pool) {
    const int32_t text_limit = vocabulary.language_token_base;
    std::vector<BeamCandidate> list;
    const int32_t start_node = valid_node(beam.trie_node) ? beam.trie_node : 0;
    const auto depth = static_cast<float>(trie[static_cast<size_t>(start_node)].depth);
    // The beam's score already holds the bonus for its matched prefix. Each candidate gives that
    // back and is credited for its new depth instead: from depth 2 to 3 the net change is -4 + 6 =
    // +2, while a token that leaves the phrase gets -4.
    const float deduction = kPhraseBonus * depth;
    const auto sane = [](float v) {
      return std::isnan(v) ? kNegativeInfinity : static_cast<double>(v);
    };

    // Phrase continuations, from the deepest matching node outward along the failure
    // links; the steps are bounded in case a link ever loops.
    int32_t node = start_node;
    for (size_t hops = 0; hops <= trie.size(); ++hops) {
      for (const auto &[token, child] : trie[static_cast<size_t>(node)].children) {
        if (token < 0 || token >= text_limit || !valid_node(child)) continue;
        const PhraseTrieNode &c = trie[static_cast<size_t>(child)];
        // Nodes are visited deepest first, so a token reachable from several of them is credited
        // with its longest match and skipped afterwards.
        if (marks[static_cast<size_t>(token)] != 0 || (!beam.tokens.empty() && c.start_only != 0))
          continue;
        marks[static_cast<size_t>(token)] = 1;
        marked.push_back(token);
        const float s = row[static_cast<size_t>(token)] - deduction +
                        kPhraseBonus * static_cast<float>(c.depth);
        // Marked tokens are distinct and below text_limit, so this bound never drops a
        // continuation. A completed phrase goes back to the root, where the deduction is zero, and
        // so keeps its bonus for good.
        insert_beam_candidate(list, text_limit, parent, token, c.terminal != 0 ? 0 : child,
                              sane(s));
      }
      if (node == 0) break;
      node = trie[static_cast<size_t>(node)].failure;
      if (!valid_node(node)) break;
    }

    // Fixed before the loop because the list grows in it. With 2 continuations it is 8; the lowest
    // entry is pushed out whichever kind it is, so a weak continuation can still lose its place.
    const auto bound = static_cast<int32_t>(kExtraCandidates + list.size());
    for (int32_t x = 0; x < text_limit; ++x) {
      if (marks[static_cast<size_t>(x)] != 0) continue;
      insert_beam_candidate(list, bound, parent, x, 0,
                            sane(row[static_cast<size_t>(x)] - deduction));
    }
    // Only the touched entries are reset, which leaves the mask all zero for the next beam without
    // a sweep over the vocabulary.
    for (const int32_t x : marked) marks[static_cast<size_t>(x)] = 0;
    marked.clear();

    // Taken over the raw logits, so phrase bonuses come on top of the log probability. The shift
    // is the same for the whole list and leaves its order unchanged.
    const float z = log_normaliser(row.first(static_cast<size_t>(text_limit)));
    const double shift = beam.score - static_cast<double>(z);
    for (BeamCandidate &c : list) {
      c.score += shift;
      // A NaN would break the strict ordering that the sort of the pool relies on.
      if (std::isnan(c.score)) c.score = kNegativeInfinity;
      pool.push_back(c);
    }
  }
};

}  // namespace

void insert_beam_candidate(std::vector<BeamCandidate> &list, int32_t bound, int32_t parent,
                           int32_t token, int32_t next_node, double score) {
  if (std::isnan(score)) score = kNegativeInfinity;
  const size_t limit = static_cast<size_t>(std::max(bound, 0));
  if (limit == 0) return;
  // A full list turns away a score equal to its last entry, which keeps the earlier one. With
  // bound 3 and scores 3, 2, 2, another 2 is refused, while 2.5 gives 3, 2.5, 2.
  if (list.size() >= limit && !(score > list.back().score)) return;
  const auto at = std::upper_bound(list.begin(), list.end(), score,
                                   [](double s, const BeamCandidate &c) { return s > c.score; });
  list.insert(at, BeamCandidate{score, parent, token, next_node});
  if (list.size() > limit) list.pop_back();
}

void run_beam_search(DecodeResult &result, const SearchVocabulary &vocabulary,
                     const SearchDecoder &decoder, const std::vector<PhraseTrieNode> &trie,
                     int32_t language, bool word_timestamps, int32_t frames,
                     std::chrono::steady_clock::time_point start) {
  // expand reads node 0 unconditionally, so an empty trie is replaced by a lone root.
  static const std::vector<PhraseTrieNode> kRootOnly(1);
  const std::vector<PhraseTrieNode> &nodes = trie.empty() ? kRootOnly : trie;
  const auto vocab = static_cast<size_t>(std::max(vocabulary.vocab_size, 0));
  // Clamped to the vocabulary so that expand never indexes past a row, whatever the model's limits
  // say.
  const int32_t text_limit =
      std::clamp(vocabulary.language_token_base, 0, std::max(vocabulary.vocab_size, 0));
  SearchVocabulary limits = vocabulary;
  limits.language_token_base = text_limit;
  SearchState state{
      limits, decoder, nodes,       {}, std::vector<uint8_t>(static_cast<size_t>(text_limit), 0),
      {},     0,       kNoBestScore};

  decoder.reset_cache(vocabulary.max_context);
  for (int32_t s = 0, count = decoder.slot_count(); s < count; ++s) state.free_slots.push_back(s);

  std::vector<Beam> beams(1);
  beams[0].kv_slot = state.take_slot();
  // Steps work on slots, so the cache just reset is exchanged into the first beam's slot before
  // the first step.
  decoder.swap_slot(beams[0].kv_slot);

  std::vector<float> logits;
  std::vector<int32_t> slots{beams[0].kv_slot};
  std::vector<int32_t> inputs{vocabulary.start_token};
  decoder.step(slots, inputs, 0, nullptr, logits);

  result = DecodeResult{};
  if (language >= 0) {
    result.language = language;
  } else if (logits.size() >= vocab) {
    result.language = detect_language(std::span<const float>(logits.data(), vocab), text_limit);
  }
  const int32_t language_token = language_token_of(vocabulary, result.language);

  auto t1 = std::chrono::steady_clock::now();
  std::vector<BeamCandidate> pool;
  // Each live beam holds p - 1 text tokens here; at p = 1 it has none and feeds the language token
  // instead.
  for (int32_t p = 1; !beams.empty() && state.finished < kBeamWidth && p < vocabulary.max_context;
       ++p) {
    slots.clear();
    inputs.clear();
    for (const Beam &b : beams) {
      slots.push_back(b.kv_slot);
      inputs.push_back(b.tokens.empty() ? language_token : b.tokens.back());
    }
    decoder.step(slots, inputs, p, nullptr, logits);
    if (p == 1) {
      result.first_token_seconds = seconds_since(start);
      // The clock restarts after the first text step, so decode_seconds and token_count cover the
      // same later steps.
      t1 = std::chrono::steady_clock::now();
    } else {
      ++result.token_count;
    }
    // A decoder that returned fewer rows than beams cannot be read safely.
    if (logits.size() < beams.size() * vocab) break;

    pool.clear();
    for (size_t b = 0; b < beams.size(); ++b)
      state.expand(beams[b], static_cast<int32_t>(b),
                   std::span<const float>(logits.data() + b * vocab, vocab), pool);
    // Stable: equal scores keep beam order, then each beam's own candidate order.
    std::stable_sort(pool.begin(), pool.end(), [](const BeamCandidate &a, const BeamCandidate &b) {
      return a.score > b.score;
    });

    std::vector<Beam> next;
    std::vector<int32_t> parents;
    for (const BeamCandidate &c : pool) {
      // Ends the walk for finishing candidates too: an end token counts only if it ranks ahead of
      // the point where five beams survive.
      if (next.size() == static_cast<size_t>(kBeamWidth)) break;
      std::vector<int32_t> tokens = beams[static_cast<size_t>(c.parent)].tokens;
      if (c.token == vocabulary.end_token) {
        const size_t length = tokens.size();
        // The score includes the end token's probability, but the length does not count it.
        state.finish(result, std::move(tokens), c.score, length);
        continue;
      }
      tokens.push_back(c.token);
      const size_t n = tokens.size();
      if (const size_t drop = repeated_tail(tokens); drop != 0) {
        tokens.resize(n - drop);
        // Normalised by the length before the cut, since the score still covers the dropped
        // tokens: 10 tokens ending in four copies of a pair keep 4 but divide by 10.
        state.finish(result, std::move(tokens), c.score, n);
      } else if (static_cast<int64_t>(n) < static_cast<int64_t>(vocabulary.max_context) - 1) {
        // Here n equals p, so with a max_context of 10 a hypothesis of 8 tokens goes on and one of
        // 9 finishes. No beam is still live when the position bound ends the loop.
        next.push_back(Beam{-1, c.next_node, std::move(tokens), c.score});
        parents.push_back(c.parent);
      } else {
        state.finish(result, std::move(tokens), c.score, n);
      }
    }

    // The last child of a parent inherits its cache; earlier children get copies, made
    // while the parent still holds it.
    std::vector<int32_t> remaining(beams.size(), 0);
    // For parents 0, 0, 1 the first child copies beam 0's slot, the second takes it over and the
    // third takes beam 1's.
    for (const int32_t parent : parents) ++remaining[static_cast<size_t>(parent)];
    for (size_t i = 0; i < next.size(); ++i) {
      Beam &parent = beams[static_cast<size_t>(parents[i])];
      if (remaining[static_cast<size_t>(parents[i])]-- == 1) {
        next[i].kv_slot = parent.kv_slot;
        parent.kv_slot = -1;
      } else {
        next[i].kv_slot = state.take_slot();
        // Positions 0 to p have been written by now, hence p + 1.
        decoder.clone_slot(parent.kv_slot, next[i].kv_slot, p + 1);
      }
    }
    for (const Beam &b : beams)
      if (b.kv_slot >= 0) state.free_slots.push_back(b.kv_slot);
    beams = std::move(next);
  }
  result.decode_seconds = seconds_since(t1);

  if (word_timestamps && !result.tokens.empty())
    result.words = word_timing_pass(vocabulary, decoder, result.tokens, result.language, frames);
}

}  // namespace velmor
