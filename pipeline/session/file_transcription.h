// Transcribing a WAV file the user picked: the body of a file-transcription thread.
#pragma once

#include <optional>
#include <string>

#include "core/events.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/translate/translate_worker.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

// Reads the file, converts it to 16 kHz mono, transcribes it whole and reports it like
// a hold recording ("transcript", then the translation or a notice), or "error"; always
// ends with "session-ended".
void run_file_transcription(AppHandle app, SpeechJobs speech_jobs, TranslateJobs translate_jobs,
                            std::string path, std::optional<std::string> from, std::string to);

}  // namespace brenvik
