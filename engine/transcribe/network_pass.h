// The production pass provider: the model's front end, encoder and beam search.
#pragma once

#include "engine/transcribe/pass.h"

namespace velmor {

// Features of the span (zero-padded to one analysis window) and the speech gate; when
// the gate opens, the encoder, the phrase refresh when asked, and the beam search with
// word timing. Throws std::bad_alloc when memory runs out or the network refuses the
// sizes of the pass; the model stays usable for the next one.
PassOutcome run_network_pass(EngineModel &model, std::span<const float> samples,
                             const PassOptions &options);

// The provider the C interface uses.
const PassProvider &network_pass_provider();

}  // namespace velmor
