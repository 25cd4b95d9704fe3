/*
 * Wraps each speech operation in a job for the worker thread and returns the receiver of its
 * answer. Samples and language are moved into the job, so the caller need not keep them alive. The
 * body runs on the worker with its state, and the reply carries the result or the error back.
 */
#include "pipeline/speech/speech_jobs.h"

#include <cstring>

#include "pipeline/speech/engine_json.h"

namespace brenvik {

ReplyReceiver<Result<Transcript>> send_transcription_job(const SpeechJobs &speech_jobs,
                                                         std::vector<float> samples,
                                                         std::optional<std::string> language) {
  auto [reply, answer] = job_reply<Result<Transcript>>();
  // The lambda is mutable because it empties its captures and sends through the reply it owns.
  speech_jobs.send([reply = std::move(reply), samples = std::move(samples),
                    language = std::move(language)](SpeechWorkerState &s) mutable {
    auto result = transcribe_window(s, samples.data(), samples.size(), language, false);
    // The audio is freed before the reply goes out, so a caller woken by the answer does not find
    // the old samples still taking up memory.
    samples = {};
    language.reset();
    reply.send(std::move(result));
  });
  // The move is spelled out because a structured binding is not moved implicitly on return.
  return std::move(answer);
}

ReplyReceiver<Result<Transcript>> send_file_transcription_job(
    const SpeechJobs &speech_jobs, std::vector<float> samples, std::optional<std::string> language) {
  auto [reply, answer] = job_reply<Result<Transcript>>();
  speech_jobs.send([reply = std::move(reply), samples = std::move(samples),
                    language = std::move(language)](SpeechWorkerState &s) mutable {
    // Same shape as the job above, but through transcribe_recording, which asks for word timings.
    auto result = transcribe_recording(s, samples.data(), samples.size(), language);
    samples = {};
    language.reset();
    reply.send(std::move(result));
  });
  return std::move(answer);
}

ReplyReceiver<Result<StreamUpdate>> send_stream_job(const SpeechJobs &speech_jobs,
                                                    std::vector<float> samples,
                                                    std::optional<std::string> language) {
  auto [reply, answer] = job_reply<Result<StreamUpdate>>();
  speech_jobs.send([reply = std::move(reply), samples = std::move(samples),
                    language = std::move(language)](SpeechWorkerState &s) mutable {
    // The result is complete before the captures are cleared, as the call reads the samples
    // through a bare pointer.
    auto result = process_stream_chunk(s, samples.data(), samples.size(), language);
    samples = {};
    language.reset();
    reply.send(std::move(result));
  });
  return std::move(answer);
}

ReplyReceiver<Result<StreamUpdate>> send_finish_stream_job(const SpeechJobs &speech_jobs) {
  auto [reply, answer] = job_reply<Result<StreamUpdate>>();
  // Carries no audio. run_live sends it before its first step and again after its last, and waits
  // both times.
  speech_jobs.send(
      [reply = std::move(reply)](SpeechWorkerState &s) mutable { reply.send(finish_stream(s)); });
  return std::move(answer);
}

ReplyReceiver<Ack> send_unload_job(const SpeechJobs &speech_jobs) {
  auto [reply, answer] = job_reply<Ack>();
  speech_jobs.send([reply = std::move(reply)](SpeechWorkerState &s) mutable {
    // Unloading comes before the Ack, so a caller that has received it knows the context and
    // stream are released.
    unload_whisper(s);
    reply.send(Ack{});
  });
  return std::move(answer);
}

}  // namespace brenvik
