/*
 * Puts the engine's C functions into one static table whose reference stays valid, and copies its
 * error text as valid UTF-8, null becoming empty.
 */
#include "pipeline/speech/engine_api.h"

#include "engine/velmor.h"
#include "core/json_text.h"

namespace brenvik {

const EngineApi &velmor_engine() {
  static const EngineApi api{velmor_load, velmor_transcribe, velmor_stream_transcribe_process,
                             velmor_stream_transcribe_stop, velmor_last_error};
  return api;
}

std::string velmor_last_error_string(const EngineApi &engine) {
  const char *text = engine.last_error();
  return to_valid_utf8(text ? text : "");
}

}  // namespace brenvik
