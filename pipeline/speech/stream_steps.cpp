// Live steps: about a second of audio at a time through the engine's stream, or the
// Arabic stream emulated on Whisper; and the unload job.
#include <climits>
#include <cstring>

#include "pipeline/speech/engine_json.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/speech/whisper_context.h"
#include "pipeline/speech/whisper_path.h"

namespace brenvik {

// Turns the engine's return code and the text it left in the buffer into an update. Only the sign
// of `result` matters here: zero and above go on to parsing, and the length comes from the
// terminator.
Result<StreamUpdate> parse_stream_update(const std::vector<char> &output_buffer, int result,
                                         const EngineApi &engine) {
  if (result < 0) return fail("speech engine error: " + velmor_last_error_string(engine));
  // The search for the terminator stops at the buffer's size, so a reply that fills it without a
  // NUL is not read past its end.
  const char *text = output_buffer.data();
  return read_engine_stream(std::string_view(text, ::strnlen(text, output_buffer.size())));
}

Result<StreamUpdate> process_stream_chunk(SpeechWorkerState &state, const float *samples,
                                          size_t count, const std::optional<std::string> &language) {
  // Taken before the load check, so Arabic steps work while `brenvik_loaded` is false.
  if (language && *language == "ar") return whisper_stream_chunk(state, samples, count, "ar");
  if (!state.brenvik_loaded) return fail("the Brenvik model is not loaded");
  auto code = language_cstring(language);
  if (!code) return std::unexpected(code.error());
  // The engine counts samples in 32 bits; a chunk is about one second.
  if (count > static_cast<size_t>(INT_MAX)) return fail("speech engine error: invalid audio");
  // `code` owns the string behind the pointer and must outlive this call; null lets the engine
  // detect the language.
  const int rc = state.engine->stream_process(samples, static_cast<int>(count),
                                              *code ? (*code)->c_str() : nullptr, nullptr,
                                              state.output_buffer.data(),
                                              static_cast<int>(state.output_buffer.size()));
  return parse_stream_update(state.output_buffer, rc, *state.engine);
}

Result<StreamUpdate> finish_stream(SpeechWorkerState &state) {
  // No language is passed in: an open Whisper stream alone decides which side finishes.
  if (state.whisper_stream) return whisper_finish(state);
  if (!state.brenvik_loaded) return fail("the Brenvik model is not loaded");
  const int rc = state.engine->stream_stop(state.output_buffer.data(),
                                           static_cast<int>(state.output_buffer.size()));
  return parse_stream_update(state.output_buffer, rc, *state.engine);
}

// Drops an open Arabic stream without finishing it, so a later `finish_stream` takes the engine's
// branch.
void unload_whisper(SpeechWorkerState &state) {
  state.whisper_stream.reset();
  state.whisper_context.reset();
}

}  // namespace brenvik
