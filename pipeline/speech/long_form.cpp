// Placeholder bodies until the windowed and live paths land.
#include "pipeline/speech/speech_jobs.h"

namespace brenvik {

// The last argument asks for word timings, which send_transcription_job does without.
Result<Transcript> transcribe_recording(SpeechWorkerState &state, const float *samples,
                                        size_t count, const std::optional<std::string> &language) {
  return transcribe_window(state, samples, count, language, true);
}

Result<StreamUpdate> process_stream_chunk(SpeechWorkerState &, const float *, size_t,
                                          const std::optional<std::string> &) {
  return fail("live transcription is not available yet");
}

// An empty update counts as success, so run_live can call this first, whether or not a stream is
// open.
Result<StreamUpdate> finish_stream(SpeechWorkerState &) { return StreamUpdate{}; }

// The stream goes before the context. The engine's own model and brenvik_loaded stay as they are.
void unload_whisper(SpeechWorkerState &state) {
  state.whisper_stream.reset();
  state.whisper_context.reset();
}

}  // namespace brenvik
