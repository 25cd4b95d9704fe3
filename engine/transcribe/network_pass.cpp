#include "engine/transcribe/network_pass.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "engine/audio/encoder.h"
#include "engine/audio/features.h"
#include "engine/engine_state.h"
#include "engine/search/phrase_trie.h"
#include "engine/search/search_model.h"
#include "engine/transcribe/beam_search_decode.h"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

void update_network_phrases(EngineModel &model, const char *phrases) {
  update_phrase_trie(phrases, speech_model_serial, phrase_vocabulary_of(model));
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

PassOutcome run_network_pass(EngineModel &model, std::span<const float> samples,
                             const PassOptions &options) {
  const Clock::time_point t0 = Clock::now();
  // The front end needs one whole analysis window; shorter spans are zero-padded.
  const size_t window = static_cast<size_t>(std::max(model.window_length, 0));
  std::vector<float> padded;
  if (samples.size() < window) {
    padded.assign(window, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    samples = padded;
  }
  PassOutcome outcome;
  // A record without a usable front end (never a bound model: binding checks the
  // tables) hears nothing. Every other failure below is a size beyond what the engine
  // will hold; it leaves the model as usable as an exhausted allocation does, and fails
  // the call the same way.
  if (!frontend_tables_usable(frontend_tables(model))) return outcome;
  const int32_t feature_frames = compute_features(
      model, model.pool, model.front_end, samples.data(), static_cast<int64_t>(samples.size()));
  if (feature_frames < 0) throw std::bad_alloc();
  model.front_end.feature_frames = feature_frames;
  if (!speech_gate_open(speech_level_spread(model.front_end))) return outcome;
  const int32_t encoder_frames = encode_audio(model, model, model);
  if (encoder_frames < 0) throw std::bad_alloc();
  outcome.decoded = true;
  outcome.setup_seconds = seconds_between(t0, Clock::now());
  if (options.refresh_phrases) update_network_phrases(model, options.phrases);
  const int64_t d = std::max<int64_t>(model.d_model, 1);
  const auto frames = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(model.encoder_output.size()) / d, encoder_frames));
  if (!beam_search_decode(outcome.result, model, model.encoder_output.data(), frames,
                          options.language, options.word_timestamps))
    throw std::bad_alloc();
  return outcome;
}

const PassProvider &network_pass_provider() {
  static const PassProvider provider{run_network_pass, update_network_phrases};
  return provider;
}

}  // namespace velmor
