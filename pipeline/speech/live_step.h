// How the live loops (a main-window live or meeting session, a dictation) cut the
// microphone's chunks into stream steps.
//
// A step is due once one second of audio has arrived, and then also carries every chunk
// already waiting: a speech worker that keeps up sees steps of about a second, one that
// fell behind catches up with a few large steps instead of a queue of one-second ones.
// A step never carries more than the path behind the stream job takes whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/workers/channel.h"

namespace brenvik {

// The engine's stream keeps 20 s after a pass and trims to 30 s before the next, so a
// larger step would cut off words that are still pending.
inline constexpr uint64_t ENGINE_STEP_MAX_SECONDS = 10;

// The most device samples one step may carry for a stream in `language`: 25 s for
// Arabic (a Whisper pass at `WHISPER_STREAM_MAX` commits everything it holds), 10 s on
// the engine's path.
uint64_t live_step_limit(const std::optional<std::string> &language, uint32_t sample_rate);

// The next step, once `buffer` holds at least `sample_rate` samples; nothing before.
// The chunks waiting on `chunks` are taken first, without blocking, each shown to
// `on_chunk` before it is used, until the step holds `limit` samples; what lies beyond
// the limit stays in `buffer` for the next step.
std::optional<std::vector<float>> take_live_step(
    std::vector<float> &buffer, Receiver<std::vector<float>> &chunks, uint32_t sample_rate,
    uint64_t limit, const std::function<void(std::span<const float>)> &on_chunk = {});

}  // namespace brenvik
