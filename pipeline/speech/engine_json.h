// Strict readers of the engine's result and stream JSON texts.
//
// One object, then only white space. A malformed text, a duplicated key, a value of the
// wrong type or a word lacking `word`, `start` or `end` is an error whose message is the
// reader's description of the fault. Keys the pipeline does not use are skipped; a
// missing key takes its default.
#pragma once

#include <string_view>

#include "core/error.h"
#include "pipeline/speech/transcript.h"

namespace brenvik {

Result<Transcript> read_engine_result(std::string_view json);
Result<StreamUpdate> read_engine_stream(std::string_view json);

}  // namespace brenvik
