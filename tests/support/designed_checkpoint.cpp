/*
 * Turns sentences into token chains, gives each chain token a dimension and a radius, and writes
 * them into the embedding of an ordinary speech checkpoint. All chains are collected before any
 * row is written, because the end token's radius depends on the longest of them. Tensors are then
 * swapped at their existing indices, and the image is built last so that it contains the swaps.
 */
#include "tests/support/designed_checkpoint.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "tests/support/audio_fixture.h"

namespace velmor::testing {
namespace {

constexpr float kFirstRadius = 4.0f;
// Must exceed 2, because a token scores 2 * r * r against itself and 2.5 * r * r against its
// successor. Radii run 4, 10, 25, 62.5 and so on.
constexpr float kGrowth = 2.5f;
// Ternary scales are fp16: the largest radius must leave room below 65504.
constexpr float kLargestRadius = 20000.0f;
constexpr int32_t kTernary = 5;

int32_t piece_id(const VocabBlob &vocabulary, const std::string &piece) {
  for (size_t i = 0; i < vocabulary.entries.size(); ++i)
    if (vocabulary.entries[i].piece == piece) return static_cast<int32_t>(i);
  throw std::invalid_argument("no piece " + piece);
}

// Replaces tensor `at` by the fp16 tensor of `values` with the same dimensions.
void replace_fp16(SpeechCheckpoint &c, size_t at, const std::vector<float> &values) {
  TensorSpec &old = c.writer.tensors.at(at);
  // Copied before the entry is overwritten; add_fp16 throws if their product differs from the
  // number of values.
  std::vector<uint32_t> dims(old.dims.begin(), old.dims.begin() + old.rank);
  QeltWriter scratch;
  scratch.add_fp16(dims, values);
  old = std::move(scratch.tensors.back());
}

}  // namespace

DesignedCheckpoint make_designed_checkpoint(const std::vector<DesignedSentence> &sentences,
                                            SpeechCheckpointConfig config) {
  if (sentences.empty()) throw std::invalid_argument("no sentence");
  config.stream_count = 1;
  DesignedCheckpoint out;
  out.checkpoint = make_speech_checkpoint(config);
  SpeechCheckpoint &c = out.checkpoint;
  const VocabBlob &vocabulary = c.vocabulary;
  const uint32_t d = config.d_model, V = config.vocab_size;
  // Language tokens are the last ids, in the order of config.languages: with V = 100 and 3
  // languages they are 97 to 99.
  const int32_t base = static_cast<int32_t>(V - config.languages.size());
  const int32_t end = static_cast<int32_t>(vocabulary.end_token);
  const int32_t start = static_cast<int32_t>(vocabulary.start_token);

  // Each chain token's own dimension and radius, and its successor.
  std::map<int32_t, uint32_t> dim;
  std::map<int32_t, float> radius;
  std::map<int32_t, int32_t> successor;
  // A token has one row and so one successor, which is why a word may appear only once across all
  // sentences.
  auto own_dim = [&](int32_t token) {
    if (dim.count(token) != 0) throw std::invalid_argument("token used twice");
    const uint32_t next = static_cast<uint32_t>(dim.size());
    if (next >= d) throw std::invalid_argument("more chain tokens than dimensions");
    dim[token] = next;
  };
  float end_radius = 0.0f;
  for (size_t s = 0; s < sentences.size(); ++s) {
    std::vector<int32_t> chain;
    if (s == 0) chain.push_back(start);
    int32_t language = -1;
    for (size_t i = 0; i < config.languages.size(); ++i)
      if (config.languages[i] == sentences[s].language) language = base + static_cast<int32_t>(i);
    if (language < 0) throw std::invalid_argument("no language " + sentences[s].language);
    chain.push_back(language);
    std::vector<int32_t> words;
    for (const std::string &word : sentences[s].words)
      words.push_back(piece_id(vocabulary, std::string(kSpaceMarker) + word));
    chain.insert(chain.end(), words.begin(), words.end());
    out.token_chains.push_back(words);
    // Later chains have no start token, so they begin at 10, the radius the first chain gives its
    // language token.
    float r = s == 0 ? kFirstRadius : kFirstRadius * kGrowth;
    for (size_t k = 0; k < chain.size(); ++k, r *= kGrowth) {
      own_dim(chain[k]);
      radius[chain[k]] = r;
      successor[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : end;
    }
    // Here r is one step beyond the last word. The end token follows every sentence, so it takes
    // the largest such r to outscore each last word.
    end_radius = std::max(end_radius, r);
  }
  // With seven words the first chain reaches 4 * 2.5^9, about 15259; an eighth would give about
  // 38147 and is refused.
  if (end_radius > kLargestRadius) throw std::invalid_argument("sentence too long");
  own_dim(end);
  radius[end] = end_radius;
  const uint32_t spare = static_cast<uint32_t>(dim.size());
  if (spare >= d) throw std::invalid_argument("more chain tokens than dimensions");

  std::vector<float> embedding(uint64_t{V} * d, 0.0f);
  for (const auto &[token, own] : dim) {
    // The end token has no successor, so its second entry goes to a dimension no token owns, which
    // keeps its row two-hot like the others.
    const uint32_t next = token == end ? spare : dim.at(successor.at(token));
    embedding[uint64_t(token) * d + own] = radius.at(token);
    embedding[uint64_t(token) * d + next] = radius.at(token);
  }
  QeltWriter scratch;
  add_quantized_matrix(scratch, V, d, kTernary, embedding);
  c.writer.tensors.at(c.at("embedding")) = std::move(scratch.tensors.back());

  // Unit final norm (the weight is stored as 1 + w), and layers whose output never
  // reaches the stream.
  replace_fp16(c, c.at("final_norm"), std::vector<float>(d, 0.0f));
  // The tensors to change are found by position after this one, so the order in which
  // make_speech_checkpoint adds them matters.
  const size_t mix = c.at("decoder_mix");
  replace_fp16(c, mix + 1, std::vector<float>(config.decoder_layers, 0.0f));
  replace_fp16(c, mix + 4, std::vector<float>(config.decoder_layers, -1000.0f));

  out.image = c.build();
  return out;
}

std::vector<float> designed_audio() { return tone_burst(32000, 8000, 24000, 440.0, 0.3); }

}  // namespace velmor::testing
