/*
 * Decodes a rolling buffer of live audio again after every chunk and splits each pass into
 * committed words and a pending tail. For every chunk, stream_transcribe_process appends the
 * samples to its copy of the stream state and runs stream_pass, which bounds the buffer, decodes
 * it, commits what agrees with the previous pass and trims. Committed words pile up over the
 * chunks of a call, while the pending text is that of the last pass. stream_transcribe_stop
 * decodes nothing more and reports the words still pending as final.
 */
#include "engine/transcribe/stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/engine_state.h"
#include "engine/search/sentence_ends.h"
#include "engine/transcribe/result_json.h"
#include "engine/transcribe/transcribe.h"

namespace velmor {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int32_t word_count_result(size_t count) {
  return static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
}

// One chunk's pass over the whole buffer, the commit by agreement with the previous
// pass, and the trims. Returns the words it committed.
std::vector<EngineWord> stream_pass(EngineModel &model, StreamState &state, int32_t language,
                                    const PassProvider &passes, std::string &pending_text) {
  // Up to 320000 samples kept by the previous pass plus a chunk of up to 480000 can make 800000;
  // the last 480000 still hold the whole new chunk and fit one 30 s window.
  bound_stream_buffer(state, kStreamBoundBeforePass);
  const PassOptions options{language, true, false, nullptr};
  const PassOutcome pass = passes.run_pass(model, state.audio, options);
  // A pass whose gate stayed shut carries language -1, which would wipe out the language found
  // earlier.
  if (pass.decoded) state.language = pass.result.language;

  StreamWords &words = state.words;
  // Has to follow the bound above, since trimming moves start_time, the offset that turns the
  // pass's times into stream times.
  merge_window_words(words, pass.result.words, state.start_time);
  size_t agreed = 0;
  // Only texts are compared; the times come from the newer pass. If "we will go" was pending and
  // this pass gives "we will come now", then "we will" is committed, commit_time moves to the end
  // of "will", and "come now" is pending for the next pass.
  while (agreed < words.pass_words.size() && agreed < words.pending_words.size() &&
         words.pass_words[agreed].text == words.pending_words[agreed].text) {
    words.commit_time = words.pass_words[agreed].end;
    ++agreed;
  }
  const auto split = words.pass_words.begin() + static_cast<ptrdiff_t>(agreed);
  std::vector<EngineWord> committed(words.pass_words.begin(), split);
  words.pending_words.assign(split, words.pass_words.end());
  words.pass_words.clear();
  words.committed_words.insert(words.committed_words.end(), committed.begin(), committed.end());
  pending_text = join_words_text(words.pending_words);

  if (!committed.empty() &&
      samples_to_seconds(static_cast<int64_t>(state.audio.size())) > kStreamSentenceTrimSeconds) {
    const std::string_view code = state.language >= 0 ? language_code(model, state.language) : "en";
    trim_at_sentence_end(state, abbreviations_for_language(code));
  }
  bound_stream_buffer(state, kStreamBoundAfterPass);
  return committed;
}

}  // namespace

double stream_end_time(const StreamState &state) {
  return state.start_time + samples_to_seconds(static_cast<int64_t>(state.audio.size()));
}

void trim_stream_buffer(StreamState &state, double t) {
  // A t past the buffered audio empties the buffer. Otherwise the cut is rounded to a whole sample
  // and start_time advances by exactly what was dropped, not to t itself, so it stays the time of
  // the first sample: from 10.0 s, a t of 10.00004 gives 0.64, one sample goes and the start
  // becomes 10.0000625.
  const double x = (t - state.start_time) * static_cast<double>(kSampleRate);
  if (!(x > 0.0)) return;  // also not-a-number
  const auto buffered = static_cast<int64_t>(state.audio.size());
  const int64_t n = x >= static_cast<double>(buffered) ? buffered : std::llround(x);
  if (n <= 0) return;
  state.audio.erase(state.audio.begin(), state.audio.begin() + n);
  state.start_time += samples_to_seconds(n);
  auto &committed = state.words.committed_words;
  // The search stops at the first word that ends after the new start, so it counts on the
  // committed words being in time order.
  const auto first_kept =
      std::find_if(committed.begin(), committed.end(),
                   [&](const EngineWord &w) { return !(w.end <= state.start_time); });
  committed.erase(committed.begin(), first_kept);
}

void bound_stream_buffer(StreamState &state, int64_t limit) {
  if (static_cast<int64_t>(state.audio.size()) <= limit) return;
  const double end = stream_end_time(state);
  double t = end - samples_to_seconds(limit);
  // With 10 s to 40 s buffered and a limit of 20 s, t starts at 20; a committed word ending at 25
  // moves it there and leaves 15 s. Capping at end keeps a word timed past the audio from pushing
  // t beyond the buffer.
  for (const EngineWord &w : state.words.committed_words) t = std::max(t, std::min(w.end, end));
  trim_stream_buffer(state, t);
}

void trim_at_sentence_end(StreamState &state, std::string_view abbreviations) {
  const std::vector<EngineWord> &committed = state.words.committed_words;
  std::vector<double> ends;
  for (size_t i = 0; i < committed.size(); ++i)
    if (word_ends_sentence(committed, i, abbreviations)) ends.push_back(committed[i].end);
  // With sentence ends at 4.0 and 9.5 and the last committed word ending at 12.0, ends is 4.0,
  // 9.5, 12.0 and the trim falls at 9.5, so the words after it keep their audio as context. A
  // single end trims nothing.
  if (!committed.empty() && (ends.empty() || ends.back() < committed.back().end))
    ends.push_back(committed.back().end);
  if (ends.size() >= 2) trim_stream_buffer(state, ends[ends.size() - 2]);
}

int stream_transcribe_process(const float *samples, int32_t n_samples, int32_t language,
                              const char *phrases, char *out, int32_t out_cap,
                              const PassProvider &passes) {
  EngineModel &model = *speech_model;
  passes.update_phrases(model, phrases);
  StreamState state{stream_audio, stream_words, stream_start_time, stream_language};
  StreamResult result;
  const int64_t n = n_samples;
  // A call of 480000 samples or fewer is one chunk and one pass. A call of 500000 takes 32 passes:
  // 31 chunks of 16000 and a last one of 4000.
  const int64_t chunk = n <= kWindowSamples ? n : kStreamChunkSamples;
  int64_t done = 0;
  do {  // at least once: a call without samples decodes the buffer again
    const int64_t m = std::min(chunk, n - done);
    if (m > 0) state.audio.insert(state.audio.end(), samples + done, samples + done + m);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<EngineWord> committed =
        stream_pass(model, state, language, passes, result.pending_text);
    result.pass_seconds += seconds_since(t0);
    result.words.insert(result.words.end(), std::make_move_iterator(committed.begin()),
                        std::make_move_iterator(committed.end()));
    done += m;
  } while (done < n);

  const std::string json = write_stream_json(model, result, state.language, stream_end_time(state));
  // Nothing below can fail: the call's work becomes the stream's state.
  stream_audio.swap(state.audio);
  std::swap(stream_words, state.words);
  stream_start_time = state.start_time;
  stream_language = state.language;
  write_output(json, out, out_cap);
  return word_count_result(result.words.size());
}

int stream_transcribe_stop(char *out, int32_t out_cap) {
  StreamResult result;
  result.words = stream_words.pending_words;
  const double received =
      stream_start_time + samples_to_seconds(static_cast<int64_t>(stream_audio.size()));
  // Must come before the reset, because the language is read from the stream state that the reset
  // discards.
  const std::string json = write_stream_json(*speech_model, result, stream_language, received);
  reset_stream_state();
  write_output(json, out, out_cap);
  return word_count_result(result.words.size());
}

}  // namespace velmor
