/*
 * Turns a recording into result JSON and a token count, with a single pass up to 480000 samples
 * and a chain of windows beyond that. In the chain, window_cut picks where a window ends,
 * merge_window_words moves its words to recording time and removes what the previous window
 * already gave, and the words ending by the cut are accepted. The seam then carries the last
 * accepted words and the cut time into the next window, which starts at the cut. The live stream
 * uses the same merge on its own state.
 */
#include "engine/transcribe/transcribe.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine_state.h"
#include "engine/format/tokenizer.h"
#include "engine/search/sentence_ends.h"
#include "engine/transcribe/result_json.h"

namespace velmor {
namespace {

// The last words of a window that the next window may decode again.
constexpr size_t kSeamWords = 5;
constexpr double kSeamDropSeconds = 0.1;
constexpr double kSeamRepeatSeconds = 1.0;
// Word ends and the cut are compared after window_start was added to both, so rounding could push
// the very word that set the cut just past it. One microsecond covers that and is far less than a
// sample's 62.5.
constexpr double kAcceptSlackSeconds = 0.000001;

// The sum is formed in 64 bits, where it cannot overflow, and then clamped: 2147483000 + 1000
// gives 2147483647.
int32_t saturating_add(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string_view abbreviations_of(const EngineModel &model, int32_t language) {
  return abbreviations_for_language(language >= 0 ? language_code(model, language) : "en");
}

int64_t transcribe_short(EngineModel &model, std::span<const float> samples, int32_t language,
                         const char *phrases, bool word_timestamps, std::string_view key_prefix,
                         std::string *text_out, char *out, int32_t out_cap,
                         const PassProvider &passes) {
  const PassOptions options{language, word_timestamps, true, phrases};
  const PassOutcome pass = passes.run_pass(model, samples, options);
  const double ttft = pass.decoded ? pass.result.first_token_seconds + pass.setup_seconds : 0.0;
  std::string text = decode_tokens(model.tokenizer, pass.result.tokens);
  const std::string json =
      write_result_json(model, text, pass.result, word_timestamps, key_prefix, ttft);
  // The JSON is built from text, so the move has to wait until here.
  if (text_out != nullptr) *text_out = std::move(text);
  write_output(json, out, out_cap);
  return static_cast<int64_t>(pass.result.tokens.size());
}

int64_t transcribe_long(EngineModel &model, std::span<const float> samples, int32_t language,
                        const char *phrases, bool word_timestamps, std::string_view key_prefix,
                        std::string *text_out, char *out, int32_t out_cap,
                        const PassProvider &passes) {
  passes.update_phrases(model, phrases);
  std::vector<EngineWord> all_words;
  StreamWords seam;  // committed_words: the last accepted words only
  DecodeResult combined = fresh_decode_result();
  double ttft = 0.0;
  const int64_t n = static_cast<int64_t>(samples.size());
  // Every window detects its language again when none was given, and word timing is
  // always on: the cut needs the words.
  const PassOptions options{language, true, false, nullptr};
  for (int64_t c = 0; c < n;) {
    const int64_t w = std::min(n - c, kWindowSamples);
    const double length = samples_to_seconds(w);
    const PassOutcome pass = passes.run_pass(model, samples.subspan(c, w), options);
    const DecodeResult &r = pass.result;
    // Zero means not set yet: windows that report no first token are passed over, and later ones
    // no longer change the figure.
    if (ttft == 0.0 && r.first_token_seconds > 0.0)
      ttft = r.first_token_seconds + pass.setup_seconds;
    // A window without a language keeps the one found before, which also picks the abbreviations
    // for its cut; the last language found is the one reported.
    if (r.language >= 0) combined.language = r.language;
    combined.token_count = saturating_add(combined.token_count, r.token_count);
    combined.decode_seconds += r.decode_seconds;

    const bool last = c + w >= n;
    const double cut =
        last ? length : window_cut(r.words, length, abbreviations_of(model, combined.language));
    const double window_start = samples_to_seconds(c);
    // The merge compares with the previous window's last words and cut, so it has to run before
    // the seam is updated below. For a window starting at 60 s with a cut of 27.4, words ending by
    // 87.4 are accepted, later ones are left for the next window to decode again, and c advances
    // by 438400 samples.
    merge_window_words(seam, r.words, window_start);
    for (const EngineWord &word : seam.pass_words)
      if (last || word.end <= window_start + cut + kAcceptSlackSeconds) all_words.push_back(word);
    // Five words are enough, as the merge never compares more than that.
    const size_t keep = std::min(kSeamWords, all_words.size());
    seam.committed_words.assign(all_words.end() - static_cast<ptrdiff_t>(keep), all_words.end());
    seam.commit_time = window_start + cut;
    if (last) break;
    // A cut that rounds to no sample at all would decode the same window forever.
    c += std::clamp<int64_t>(seconds_to_samples(cut), 1, w);
  }
  combined.words = all_words;
  std::string text = join_words_text(all_words);
  const std::string json =
      write_result_json(model, text, combined, word_timestamps, key_prefix, ttft);
  // Counts the tokens of the joined transcript. combined.token_count would not do: it also
  // includes tokens of words dropped at the seams, and serves the decoding rate together with
  // decode_seconds.
  const auto token_count = static_cast<int64_t>(encode_text(model.tokenizer, text, false).size());
  if (text_out != nullptr) *text_out = std::move(text);
  write_output(json, out, out_cap);
  return token_count;
}

}  // namespace

int64_t seconds_to_samples(double seconds) {
  const double x = seconds * static_cast<double>(kSampleRate);
  if (!(x == x)) return 0;
  // Beyond 2^62 samples nothing is meaningful any more; saturate before converting.
  constexpr double kLimit = 4611686018427387904.0;
  if (x >= kLimit) return static_cast<int64_t>(kLimit);
  if (x <= -kLimit) return -static_cast<int64_t>(kLimit);
  return std::llround(x);
}

int64_t transcribe_audio(const float *samples, int32_t n_samples, int32_t language,
                         const char *phrases, bool word_timestamps, std::string_view key_prefix,
                         std::string *text_out, char *out, int32_t out_cap,
                         const PassProvider &passes) {
  EngineModel &model = *speech_model;
  // n_samples must not be negative, or the cast would make a span of enormous length.
  const std::span<const float> audio(samples, static_cast<size_t>(n_samples));
  if (n_samples <= kWindowSamples)
    return transcribe_short(model, audio, language, phrases, word_timestamps, key_prefix, text_out,
                            out, out_cap, passes);
  return transcribe_long(model, audio, language, phrases, word_timestamps, key_prefix, text_out,
                         out, out_cap, passes);
}

void merge_window_words(StreamWords &state, const std::vector<EngineWord> &words, double offset) {
  std::vector<EngineWord> kept;
  kept.reserve(words.size());
  for (const EngineWord &word : words) {
    EngineWord moved = word;
    moved.start += offset;
    moved.end += offset;
    // With commit_time at 18.0 and an offset of 10, a word starting at 7.85 moves to 17.85 and is
    // dropped, while one at 7.95 moves to 17.95 and stays. The tolerance allows for a new word
    // timed slightly early; a committed word that slips through is left to the repeat check below.
    if (moved.start > state.commit_time - kSeamDropSeconds) kept.push_back(std::move(moved));
  }
  const std::vector<EngineWord> &committed = state.committed_words;
  // Looks for the shortest run that both ends the committed words and begins the kept ones. With
  // "to the" committed last and "to the end" kept, one word fails ("the" against "to"), two match,
  // and only "end" remains. The check is skipped when the first kept word starts 1 s or more from
  // commit_time, so the same words spoken again later survive.
  if (!kept.empty() && !committed.empty() &&
      std::abs(kept.front().start - state.commit_time) < kSeamRepeatSeconds) {
    const size_t k_max = std::min({kSeamWords, committed.size(), kept.size()});
    for (size_t i = 1; i <= k_max; ++i) {
      const auto tail = committed.end() - static_cast<ptrdiff_t>(i);
      const bool repeat =
          std::equal(tail, committed.end(), kept.begin(),
                     [](const EngineWord &a, const EngineWord &b) { return a.text == b.text; });
      if (repeat) {
        kept.erase(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  // Only pass_words is replaced; moving commit_time and committed_words forward is up to the
  // caller.
  state.pass_words.swap(kept);
}

// Each later match overwrites the earlier one, so words must be in time order. In a 30 s window a
// sentence end counts up to 29.5 and is used from 12.0 on. If the last one is at 11.0 and the last
// word ending by 29.0 ends at 28.6, the cut is 28.6. Without words the whole length is returned,
// so the next window starts where this one ends.
double window_cut(const std::vector<EngineWord> &words, double length,
                  std::string_view abbreviations) {
  double sentence_cut = 0.0;
  double fallback_cut = 0.0;
  for (size_t i = 0; i < words.size(); ++i) {
    const double end = words[i].end;
    if (end <= length - 0.5 && word_ends_sentence(words, i, abbreviations)) sentence_cut = end;
    if (end <= length - 1.0) fallback_cut = end;
  }
  if (sentence_cut >= 0.4 * length) return sentence_cut;
  if (fallback_cut > 0.0) return fallback_cut;
  return length;
}

}  // namespace velmor
