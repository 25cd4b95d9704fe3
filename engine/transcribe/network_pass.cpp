#include "engine/transcribe/network_pass.h"

namespace velmor {
namespace {

// The front end, encoder, phrase trie and search are bound here once they exist; until
// then nothing is ever decoded, which every caller already handles as silence.
void update_network_phrases(EngineModel &, const char *) {}

}  // namespace

PassOutcome run_network_pass(EngineModel &, std::span<const float>, const PassOptions &) {
  return PassOutcome{};
}

const PassProvider &network_pass_provider() {
  static const PassProvider provider{run_network_pass, update_network_phrases};
  return provider;
}

}  // namespace velmor
