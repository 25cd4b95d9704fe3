// The jobs of the speech worker as the rest of the pipeline sends them. Each pushes one
// job on `speech_jobs` and hands back the receiving end of its reply; a push to an
// ended worker closes the reply at once ("internal error: the job crashed").
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/speech/speech_worker.h"

namespace brenvik {

using Ack = std::monostate;

// At most 30 s at 16 kHz; no word timings.
ReplyReceiver<Result<Transcript>> send_transcription_job(const SpeechJobs &speech_jobs,
                                                         std::vector<float> samples,
                                                         std::optional<std::string> language);

// Any length at 16 kHz, in 30-second windows (Arabic: once, through Whisper).
ReplyReceiver<Result<Transcript>> send_file_transcription_job(
    const SpeechJobs &speech_jobs, std::vector<float> samples, std::optional<std::string> language);

// One live step: the next stretch of 16 kHz samples.
ReplyReceiver<Result<StreamUpdate>> send_stream_job(const SpeechJobs &speech_jobs,
                                                    std::vector<float> samples,
                                                    std::optional<std::string> language);

// Ends the open stream: its tentative words become final.
ReplyReceiver<Result<StreamUpdate>> send_finish_stream_job(const SpeechJobs &speech_jobs);

// Releases a loaded Whisper context and stream (before its file is deleted).
ReplyReceiver<Ack> send_unload_job(const SpeechJobs &speech_jobs);

// Job bodies.
Result<Transcript> transcribe_recording(SpeechWorkerState &state, const float *samples,
                                        size_t count, const std::optional<std::string> &language);
Result<StreamUpdate> process_stream_chunk(SpeechWorkerState &state, const float *samples,
                                          size_t count, const std::optional<std::string> &language);
Result<StreamUpdate> finish_stream(SpeechWorkerState &state);
// The engine's stream JSON in `output_buffer` after a call that answered `result`.
Result<StreamUpdate> parse_stream_update(const std::vector<char> &output_buffer, int result,
                                         const EngineApi &engine);
void unload_whisper(SpeechWorkerState &state);

}  // namespace brenvik
