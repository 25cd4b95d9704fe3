// The production pass provider: the model's front end, encoder and beam search.
#pragma once

#include "engine/transcribe/pass.h"

namespace velmor {

// Features and gate, then (gate open) encoder, phrase refresh when asked, and the beam
// search. Until the network is bound every pass reports the gate shut.
PassOutcome run_network_pass(EngineModel &model, std::span<const float> samples,
                             const PassOptions &options);

// The provider the C interface uses.
const PassProvider &network_pass_provider();

}  // namespace velmor
