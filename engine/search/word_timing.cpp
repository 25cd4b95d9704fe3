/*
 * Turns a finished token list into words with start, end and probability. The tokens are fed back
 * through the decoder one position at a time while probabilities and attention weights are
 * collected; the weights are aligned to give each token a start frame, and the token texts are
 * then grouped into words that take their times from that path. One index shift holds throughout:
 * position p predicts token p - 1, so path entry k belongs to piece k and the entry after the last
 * piece belongs to the end token. Without usable attention the words still come out, with all
 * times 0.
 */
#include "engine/search/word_timing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/search/exp_sum.h"

namespace velmor {

const std::string_view kPunctuationSet = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

namespace {

// Sentence marks of the scripts the long-word rule knows: . 。 ! ！ ? ？
constexpr std::string_view kSentenceEndSet = ".\xE3\x80\x82!\xEF\xBC\x81?\xEF\xBC\x9F";
// " ' “ ¿ ( [ { -
constexpr std::string_view kOpeningSet = "\"'\xE2\x80\x9C\xC2\xBF([{-";
// " ' . 。 , ， ! ！ ? ？ : ： ” ) ] } 、
constexpr std::string_view kClosingSet =
    "\"'.\xE3\x80\x82,\xEF\xBC\x8C!\xEF\xBC\x81?\xEF\xBC\x9F:\xEF\xBC\x9A\xE2\x80\x9D)]}"
    "\xE3\x80\x81";

// Caps the typical word length, so a word may last at most 1.4 seconds before the pause rules
// treat it as too long.
constexpr double kMaxMedianSeconds = 0.7;
constexpr float kMaskedLogit = -1e30f;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_white(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_space(std::string_view s) { return !s.empty() && s.front() == ' '; }

// A substring test: a text of several characters matches only if they are neighbours in the set,
// so "()" is found in the ASCII set and "..." is not. An empty text matches.
bool occurs_in(std::string_view set, std::string_view text) {
  return set.find(text) != std::string_view::npos;
}

// Accepts runs such as "..." that the substring test misses, and also an empty text.
bool only_punctuation_bytes(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kPunctuationSet.find(c) != std::string_view::npos; });
}

// A word-like token has a letter or digit, or any byte of a multi-byte character.
bool is_word_like(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
  });
}

double round_hundredths(double x) { return std::round(x * 100.0) * 0.01; }

// The text keeps its leading space until output, because the joining passes read it as the sign of
// a new word. Joined drafts are emptied rather than erased, which keeps the indices of the loops
// valid.
struct WordDraft {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
  size_t first_piece = 0;
};

// An index past the path takes the last entry, so pieces beyond a pass cut short by the context
// limit collapse to zero length at the final time.
double path_seconds(const std::vector<int32_t> &path, size_t index, double frame_seconds) {
  if (path.empty()) return 0.0;
  return frame_seconds * path[std::min(index, path.size() - 1)];
}

// Zero-length words are left out, as they would drag the median down. Durations 0.2, 0.4, 0.9 and
// 1.1 give 0.65.
double median_duration(const std::vector<WordDraft> &words) {
  std::vector<double> durations;
  for (const WordDraft &w : words)
    if (w.end != w.start) durations.push_back(w.end - w.start);
  if (durations.empty()) return 0.0;
  std::sort(durations.begin(), durations.end());
  const size_t mid = durations.size() / 2;
  if (durations.size() % 2 == 1) return durations[mid];
  return (durations[mid - 1] + durations[mid]) * 0.5;
}

}  // namespace

bool is_punctuation_piece(std::string_view set, const std::vector<std::string> &pieces,
                          int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= pieces.size()) return false;
  return occurs_in(set, trim_white(pieces[static_cast<size_t>(index)]));
}

double encoder_frame_seconds(int32_t hop_length, int32_t conv_stages) {
  if (hop_length <= 0 || conv_stages < 0 || conv_stages > 30) return 0.0;
  // The 64-bit shift cannot overflow within the limits checked above. 6.25e-5 is 1/16000: a hop of
  // 160 with one stage gives 320 samples, or 0.02 seconds.
  const int64_t hop = static_cast<int64_t>(hop_length) << conv_stages;
  if (hop > std::numeric_limits<int32_t>::max()) return 0.0;
  return static_cast<double>(hop) * 6.25e-5;
}

float token_probability(std::span<const float> row, int32_t text_limit, int32_t end_token,
                        int32_t token) {
  // A negative limit becomes 0 and one beyond the row becomes the row's size, so the index test
  // below also protects the vector access.
  const auto limit = static_cast<size_t>(std::clamp<int64_t>(text_limit, 0, row.size()));
  if (token < 0 || static_cast<size_t>(token) >= limit) return 0.0f;
  // NaN logits count as impossible tokens; the end token is never a text token here.
  std::vector<float> masked(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(limit));
  for (float &v : masked)
    if (std::isnan(v)) v = kMaskedLogit;
  if (end_token >= 0 && static_cast<size_t>(end_token) < limit)
    masked[static_cast<size_t>(end_token)] = kMaskedLogit;
  const float m = max_finite_or_inf(masked);
  const float p =
      shifted_exp_at(masked, m, static_cast<size_t>(token)) / sum_shifted_exp(masked, m);
  // Infinite logits can make the quotient NaN or infinite; such a token gets probability 0 instead
  // of spoiling its word's average.
  return std::isfinite(p) ? p : 0.0f;
}

std::vector<int32_t> align_tokens_to_frames(const AttentionCapture &c) {
  const int32_t P = c.positions;
  const int32_t T = c.frames;
  const int32_t R = c.rows;
  if (T < 1 || P < 3 || R < 1) return {};
  const auto width = static_cast<size_t>(T);

  // Standardise each row's weight at each frame over the positions, then average the
  // rows: M[p][t].
  std::vector<double> matrix(static_cast<size_t>(P) * width, 0.0);
  for (int32_t r = 0; r < R; ++r) {
    for (int32_t t = 0; t < T; ++t) {
      double mean = 0.0;
      for (int32_t p = 0; p < P; ++p) mean += c.at(p, r, t);
      mean /= P;
      double var = 0.0;
      for (int32_t p = 0; p < P; ++p) {
        const double d = c.at(p, r, t) - mean;
        var += d * d;
      }
      // The floor avoids a division by zero when all positions have the same weight. Multiplying
      // by R here turns the sums into averages over the rows.
      const double scale = std::max(std::sqrt(var / P), 1e-9) * R;
      for (int32_t p = 0; p < P; ++p)
        matrix[static_cast<size_t>(p) * width + static_cast<size_t>(t)] +=
            (c.at(p, r, t) - mean) / scale;
    }
  }

  // DTW over the positions 1 .. P - 2 that predict the chosen tokens and the end token.
  const auto rows = static_cast<size_t>(P - 1);
  // Row 0 and column 0 are a border: cell (i, j) stands for position i and frame j - 1. With the
  // border at 1e30 and just the origin at 0, an alignment has to start from the first token and
  // first frame.
  const size_t cols = width + 1;
  std::vector<float> cost(rows * cols, 1e30f);
  std::vector<uint8_t> move(rows * cols, 0);
  cost[0] = 0.0f;
  for (size_t j = 1; j < cols; ++j) {
    for (size_t i = 1; i < rows; ++i) {
      const float c0 = cost[(i - 1) * cols + j - 1];
      const float c1 = cost[(i - 1) * cols + j];
      const float c2 = cost[i * cols + j - 1];
      float best = c2;
      uint8_t from = 2;
      // Move 0 advances token and frame, 1 the token alone, 2 the frame alone. Moves 0 and 1 need
      // a strictly smaller cost than both others, so ties go to 2.
      if (c0 < c1 && c0 < c2) {
        best = c0;
        from = 0;
      } else if (c1 < c0 && c1 < c2) {
        best = c1;
        from = 1;
      }
      // The weight is subtracted because strong attention should make a cell cheap.
      cost[i * cols + j] = static_cast<float>(best - matrix[i * width + j - 1]);
      move[i * cols + j] = from;
    }
  }

  std::vector<int32_t> path(static_cast<size_t>(P - 2), 0);
  size_t i = rows - 1;
  size_t j = width;
  while (i >= 1) {
    // The walk runs backwards and overwrites the entry while it stays in a row, so the earliest
    // frame remains. With three frames and two rows, moves 2, 0, 0 from the end write 2 then 1 for
    // the second row and 0 for the first, giving {0, 1}.
    path[i - 1] = j == 0 ? 0 : static_cast<int32_t>(j - 1);
    // In the border column the walk can only go up; the remaining rows get frame 0 and j never
    // drops below zero.
    const uint8_t from = j == 0 ? 1 : move[i * cols + j];
    if (from != 2) --i;
    if (from != 1) --j;
  }
  return path;
}

int32_t peak_attention_frame(const AttentionCapture &c, int32_t a) {
  if (c.frames <= 1 || a < 0 || a >= c.positions || c.rows < 1) return -1;
  int32_t best = 0;
  float best_sum = 0.0f;
  for (int32_t t = 0; t < c.frames; ++t) {
    float sum = 0.0f;
    for (int32_t r = 0; r < c.rows; ++r) sum += c.at(a, r, t);
    // The strict comparison keeps the earliest of equal peaks, and frame 0 seeds the maximum so
    // that negative sums work too.
    if (t == 0 || sum > best_sum) {
      best = t;
      best_sum = sum;
    }
  }
  return best - 1;
}

std::vector<EngineWord> assemble_words(const std::vector<std::string> &pieces,
                                       const std::vector<float> &probabilities,
                                       const std::vector<int32_t> &path, double frame_seconds,
                                       int32_t peak_frame) {
  const size_t n = pieces.size();
  const auto punct = [&](size_t k) {
    return is_punctuation_piece(kPunctuationSet, pieces, static_cast<int32_t>(k));
  };

  std::vector<WordDraft> words;
  for (size_t pos = 0; pos < n; ++pos) {
    // q skips the punctuation after this piece to see whether the text continues without a space.
    // In " don", "'", "t" the apostrophe is glued and joins the word; in " end", ".", " So" the
    // full stop gets a draft of its own, so a pause after it can be trimmed separately.
    size_t q = pos + 1;
    while (q < n && punct(q)) ++q;
    const bool glued = q < n && !starts_with_space(pieces[q]);
    if (!words.empty() && !starts_with_space(pieces[pos]) && (!punct(pos) || glued)) {
      words.back().text += pieces[pos];
      continue;
    }
    WordDraft w;
    w.text = pieces[pos];
    w.start = path_seconds(path, pos, frame_seconds);
    w.first_piece = pos;
    words.push_back(std::move(w));
  }

  for (size_t w = 0; w < words.size(); ++w) {
    const size_t s = words[w].first_piece;
    // A word ends where the next one starts, and the last one at the end token's entry. The range
    // holds at least one piece, so the division below is never by zero.
    const size_t e = w + 1 < words.size() ? words[w + 1].first_piece : n;
    words[w].end = path_seconds(path, e, frame_seconds);
    double sum = 0.0;
    for (size_t k = s; k < e; ++k) sum += k < probabilities.size() ? probabilities[k] : 0.0f;
    words[w].probability = sum / static_cast<double>(e - s);
  }

  // If all words have zero length, m is 0 and the corrections below do nothing.
  const double m = std::min(median_duration(words), kMaxMedianSeconds);
  const double limit = 2.0 * m;

  // A word far longer than usual next to a sentence mark most likely swallowed a pause:
  // keep the side that touches the speech.
  for (size_t i = 1; i < words.size(); ++i) {
    WordDraft &w = words[i];
    if (w.end - w.start <= limit) continue;
    // The whole text must be a mark, so "end." does not qualify. With a limit of 0.6, a full stop
    // from 2.0 to 5.0 is cut to end at 2.6, and a word from 2.0 to 5.0 right after a mark starts
    // at 4.4 instead.
    if (occurs_in(kSentenceEndSet, w.text)) {
      w.end = w.start + limit;
    } else if (occurs_in(kSentenceEndSet, words[i - 1].text)) {
      w.start = w.end - limit;
    }
  }

  // Opening marks that stand alone join the word after them.
  if (words.size() >= 2) {
    size_t j = words.size() - 1;
    // Runs from the back with j on the nearest later draft not yet joined away. Only text moves;
    // the receiving word keeps its times and probability. After a join that text begins with a
    // space, so a further opening mark is not added to it.
    for (size_t i = words.size() - 1; i-- > 0;) {
      WordDraft &wi = words[i];
      if (starts_with_space(wi.text) && occurs_in(kOpeningSet, trim_white(wi.text)) &&
          !starts_with_space(words[j].text)) {
        words[j].text = wi.text + words[j].text;
        wi.text.clear();
      } else {
        j = i;
      }
    }
  }

  // Closing marks and punctuation join the word before them.
  if (!words.empty()) {
    size_t i = 0;
    // i stays on the receiving word while marks follow, so several can join in a row. The word
    // keeps its own end time, which leaves the silence timed to the mark out of it.
    for (size_t j = 1; j < words.size(); ++j) {
      const std::string &tj = words[j].text;
      const std::string &ti = words[i].text;
      if ((tj.empty() || occurs_in(kClosingSet, tj) || only_punctuation_bytes(tj)) &&
          (ti.empty() || ti.back() != ' ')) {
        words[i].text += tj;
        words[j].text.clear();
      } else {
        i = j;
      }
    }
  }

  std::vector<EngineWord> out;
  for (WordDraft &w : words) {
    const std::string_view trimmed = trim_white(w.text);
    if (trimmed.empty()) continue;
    out.push_back(EngineWord{std::string(trimmed), round_hundredths(w.start),
                             round_hundredths(w.end), w.probability});
  }
  if (out.empty()) return out;

  // The first word tends to start at the window's start whatever was said; pull its
  // start toward the speech.
  EngineWord &first = out[0];
  EngineWord *second = out.size() > 1 ? &out[1] : nullptr;
  // Takes a first word that ends late and is too long, alone or with the second. For m = 0.3, a
  // first word from 0.0 to 3.0 passes both 1.2 and 0.6 and is moved to start at 2.4.
  const bool correct =
      first.end > 4.0 * m && (first.end - first.start > limit ||
                              (second != nullptr && second->end - first.start > 4.0 * m));
  if (correct) {
    // An overlong second word is shortened from its front and the boundary moves with it: with the
    // limit at 0.6 and a second word from 3.0 to 5.0, the boundary becomes 4.4 and the first word
    // then runs from 3.8 to 4.4.
    if (second != nullptr && second->end - second->start > limit) {
      const double boundary = std::max(second->end * 0.5, second->end - limit);
      second->start = boundary;
      first.end = boundary;
    }
    first.start = std::max(first.end - limit, 0.0);
  }
  // A peak of -1 gives a negative time and changes nothing. The outer minimum stops a late peak
  // from pushing the start past the end.
  first.start = std::min(first.end, std::max(first.start, peak_frame * frame_seconds));
  return out;
}

std::vector<EngineWord> word_timing_pass(const SearchVocabulary &vocabulary,
                                         const SearchDecoder &decoder,
                                         const std::vector<int32_t> &tokens, int32_t language,
                                         int32_t frames) {
  const auto n = static_cast<int64_t>(tokens.size());
  // The full sequence is the start token, the language token, n tokens and the end token, hence n
  // + 3. A smaller context cuts it, and tokens never reached keep probability 0.
  const auto positions = static_cast<int32_t>(std::clamp<int64_t>(
      std::min<int64_t>(vocabulary.max_context, n + 3), 0, std::numeric_limits<int32_t>::max()));
  const auto vocab = static_cast<size_t>(std::max(vocabulary.vocab_size, 0));

  decoder.reset_cache(vocabulary.max_context);
  decoder.swap_slot(0);

  std::vector<float> probabilities(tokens.size(), 0.0f);
  std::vector<float> capture;
  std::vector<float> logits;
  const int32_t slot = 0;
  for (int32_t p = 0; p < positions; ++p) {
    int32_t input = vocabulary.end_token;
    if (p == 0) {
      input = vocabulary.start_token;
    } else if (p == 1) {
      input = language_token_of(vocabulary, language);
    } else if (p <= n + 1) {
      input = tokens[static_cast<size_t>(p - 2)];
    }
    decoder.step(std::span(&slot, 1), std::span(&input, 1), p, &capture, logits);
    // The logits after position p score the token fed at p + 1, which is tokens[p - 1]; the
    // language token at position 1 thus predicts the first token. Logits shorter than the
    // vocabulary are skipped.
    if (p >= 1 && p <= n && logits.size() >= vocab) {
      probabilities[static_cast<size_t>(p - 1)] = token_probability(
          std::span<const float>(logits.data(), vocab), vocabulary.language_token_base,
          vocabulary.end_token, tokens[static_cast<size_t>(p - 1)]);
    }
  }

  // Attention rows per position follow from the capture's size; a capture of any other
  // shape is not aligned.
  AttentionCapture attention{&capture, positions, 0, frames};
  if (frames >= 1 && positions >= 1) {
    const size_t per_row = static_cast<size_t>(positions) * static_cast<size_t>(frames);
    if (capture.size() % per_row == 0 && capture.size() / per_row <= INT32_MAX)
      attention.rows = static_cast<int32_t>(capture.size() / per_row);
  }

  std::vector<std::string> pieces;
  pieces.reserve(tokens.size());
  for (const int32_t t : tokens) pieces.push_back(vocabulary.token_text(t));

  int32_t a = 1;
  // a is the position that predicts the first word-like piece: for "-", " Hi", "." it is 2. The
  // last piece needs no test, since the fallback n is already the position that predicts it.
  if (n > 1) {
    a = static_cast<int32_t>(n);
    for (int64_t k = 0; k + 1 < n; ++k) {
      if (is_word_like(pieces[static_cast<size_t>(k)])) {
        a = static_cast<int32_t>(k + 1);
        break;
      }
    }
  }
  const int32_t peak = peak_attention_frame(attention, a);
  const std::vector<int32_t> path =
      attention.rows > 0 ? align_tokens_to_frames(attention) : std::vector<int32_t>{};
  return assemble_words(pieces, probabilities, path, vocabulary.frame_seconds, peak);
}

}  // namespace velmor
