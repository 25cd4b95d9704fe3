#include "pipeline/speech/whisper_path.h"

namespace brenvik {

void install_whisper_log_hooks() {}

Result<Transcript> transcribe_with_whisper(SpeechWorkerState &, const float *, size_t, bool) {
  return fail("Arabic speech recognition is not available in this build");
}

}  // namespace brenvik
