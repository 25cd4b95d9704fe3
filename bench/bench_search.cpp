// The search's own cost per decoder step, with the decoder replaced by fixed logits:
// candidate selection over a real-size vocabulary for five beams, with and without a
// phrase trie, and the word assembly's alignment over a 30 s window.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/search/beam_search.h"
#include "engine/search/word_timing.h"
#include "tests/support/scripted_decoder.h"

namespace {

// Times beam search and token-to-frame alignment with seeded random inputs, so every run does the
// same work. The search cases draw their logit rows before the timed loop, and the scripted
// decoder then picks a row by hashing the token history. The two search cases differ only in the
// phrase trie they pass.
constexpr int32_t kVocab = 51865;
constexpr int32_t kBase = 50259;

velmor::SearchVocabulary vocabulary(int32_t max_context) {
  velmor::SearchVocabulary v;
  v.vocab_size = kVocab;
  v.max_context = max_context;
  v.language_token_base = kBase;
  v.start_token = 50258;
  v.end_token = 50257;
  v.frame_seconds = 0.02;
  v.token_text = [](int32_t id) { return " w" + std::to_string(id); };
  return v;
}

// Random logits that never favour the end token: every pass runs to the context limit.
std::vector<float> random_row(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> row(kVocab);
  for (float &v : row) v = d(rng);
  row[50257] = -50.0f;
  return row;
}

void run_search(benchmark::State &state, bool phrases) {
  const int32_t steps = 24;
  std::vector<std::vector<float>> rows;
  // Drawn up front, since filling a 51865-entry row inside a step would swamp the search's own
  // cost.
  for (uint32_t i = 0; i < 16; ++i) rows.push_back(random_row(i));
  velmor::testing::ScriptedDecoder decoder;
  decoder.vocab_size = kVocab;
  decoder.logits = [&](const std::vector<int32_t> &h) {
    // An FNV-style hash over the whole history: equal histories get the same row again, while
    // beams that have diverged usually get different ones. The lambda holds rows by reference, so
    // rows must outlive the decoder's use.
    uint32_t x = 2166136261u;
    for (const int32_t t : h) x = (x ^ static_cast<uint32_t>(t)) * 16777619u;
    return rows[x % rows.size()];
  };
  // A lone root node means no phrases.
  std::vector<velmor::PhraseTrieNode> trie(1);
  if (phrases) {
    velmor::PhraseVocabulary v;
    v.encode = [](std::string_view text) {
      std::vector<int32_t> ids;
      // One made-up id per byte; the largest, 255 * 97 = 24735, stays below the text limit of
      // 50259.
      for (const char c : text) ids.push_back(static_cast<int32_t>(static_cast<uint8_t>(c)) * 97);
      return ids;
    };
    v.text_token_limit = kBase;
    trie = velmor::build_phrase_trie("Brenvik\nVelmor engine\nspeech worker\nphrase trie", v);
  }
  const velmor::SearchDecoder d = decoder.bind();
  for (auto _ : state) {
    velmor::DecodeResult result;
    // 1500 frames at 0.02 s each make the 30 s window.
    velmor::run_beam_search(result, vocabulary(steps + 2), d, trie, 0, false, 1500,
                            std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(result.tokens.data());
  }
  state.counters["steps"] = steps;
}

void BM_BeamSearchSteps(benchmark::State &state) { run_search(state, false); }
void BM_BeamSearchStepsWithPhrases(benchmark::State &state) { run_search(state, true); }
BENCHMARK(BM_BeamSearchSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeamSearchStepsWithPhrases)->Unit(benchmark::kMillisecond);

void BM_AlignTokensToFrames(benchmark::State &state) {
  const int32_t positions = 100, rows = 12, frames = 1500;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  // The cast comes first so that the product, 1.8 million floats, is computed in size_t.
  std::vector<float> w(static_cast<size_t>(positions) * rows * frames);
  for (float &v : w) v = d(rng);
  // The capture points at w, which must stay alive and unresized through the loop.
  const velmor::AttentionCapture capture{&w, positions, rows, frames};
  for (auto _ : state) benchmark::DoNotOptimize(velmor::align_tokens_to_frames(capture).data());
}
BENCHMARK(BM_AlignTokensToFrames)->Unit(benchmark::kMillisecond);

}  // namespace
