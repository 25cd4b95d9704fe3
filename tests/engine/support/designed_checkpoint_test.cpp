// The designed checkpoint's successor map, computed the way the decoder ends every step
// (embedding row scaled by sqrt(d), final RMSNorm, tied output product), so that a
// failing end-to-end transcript points at the decoder and not at the fixture.
#include "tests/support/designed_checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/compute/layer_kernels.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"

namespace velmor {
namespace {

using testing::DesignedCheckpoint;
using testing::DesignedSentence;

const std::vector<DesignedSentence> kSentences = {
    {"en", {"hello", "world"}},
    {"de", {"this", "is", "a", "test"}},
};

struct BoundModel {
  EngineModel model;
  explicit BoundModel(const std::vector<uint8_t> &image) {
    init_speech_model(model);
    bound = bind_speech_model(model, image.data(), image.size());
  }
  bool bound = false;
};

// Logits of the output product for an input token, with the layers left out.
std::vector<float> logits_after(EngineModel &model, int32_t token) {
  const int32_t d = static_cast<int32_t>(model.d_model);
  std::vector<float> row(d), logits(model.vocab_size, 0.0f);
  dequantize_row(code_levels(model), *model.embedding, static_cast<uint32_t>(token), row.data());
  for (float &x : row) x *= std::sqrt(static_cast<float>(d));
  rms_norm_row(row.data(), model.final_norm->data, row.data(), d);
  apply_linear(compute_context(model), row.data(), *model.embedding, logits.data(), 1);
  return logits;
}

int32_t best_in(const std::vector<float> &logits, int32_t first, int32_t end) {
  return static_cast<int32_t>(std::max_element(logits.begin() + first, logits.begin() + end) -
                              logits.begin());
}

TEST(DesignedCheckpoint, EveryChainTokenScoresItsSuccessorFirst) {
  const DesignedCheckpoint designed = testing::make_designed_checkpoint(kSentences);
  BoundModel bound(designed.image);
  ASSERT_TRUE(bound.bound);
  EngineModel &model = bound.model;
  const auto &vocabulary = designed.checkpoint.vocabulary;
  const int32_t base = static_cast<int32_t>(model.language_token_base);
  const int32_t V = static_cast<int32_t>(model.vocab_size);
  const int32_t end = static_cast<int32_t>(vocabulary.end_token);

  // Detection at the first step: the first sentence's language (en, index 0).
  EXPECT_EQ(best_in(logits_after(model, static_cast<int32_t>(vocabulary.start_token)), base, V),
            base);
  const int32_t languages[2] = {base, base + 1};  // en, de
  for (size_t s = 0; s < kSentences.size(); ++s) {
    std::vector<int32_t> chain = {languages[s]};
    chain.insert(chain.end(), designed.token_chains[s].begin(), designed.token_chains[s].end());
    chain.push_back(end);
    for (size_t k = 0; k + 1 < chain.size(); ++k) {
      const std::vector<float> logits = logits_after(model, chain[k]);
      EXPECT_EQ(best_in(logits, 0, base), chain[k + 1]) << "sentence " << s << " step " << k;
      // The margin over the runner-up keeps the beam search on the chain.
      std::vector<float> text(logits.begin(), logits.begin() + base);
      std::partial_sort(text.begin(), text.begin() + 2, text.end(), std::greater<float>());
      EXPECT_GT(text[0] - text[1], 10.0f);
    }
  }
}

TEST(DesignedCheckpoint, RefusesWordsItCannotArrange) {
  EXPECT_THROW(testing::make_designed_checkpoint({{"en", {"nonsenseword"}}}),
               std::invalid_argument);
  EXPECT_THROW(testing::make_designed_checkpoint({{"en", {"hello", "hello"}}}),
               std::invalid_argument);
  EXPECT_THROW(testing::make_designed_checkpoint({{"xx", {"hello"}}}), std::invalid_argument);
}

}  // namespace
}  // namespace velmor
