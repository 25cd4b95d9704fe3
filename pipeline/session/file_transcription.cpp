#include "pipeline/session/file_transcription.h"

#include <new>

#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/session_events.h"
#include "pipeline/speech/speech_jobs.h"

namespace brenvik {
namespace {

Result<Transcript> transcribe_file(const SpeechJobs &speech_jobs, const std::string &path,
                                   const std::optional<std::string> &from) {
  // A file's samples are held whole, up to three times over, and a long file (a sparse
  // one is as long as its size says) may not fit in memory: that is this file's error,
  // not the end of the process. The speech worker's own failures come back as its answer.
  try {
    std::vector<float> samples;
    {
      // The file's own samples are let go before the speech worker holds its copy.
      auto audio = read_wav(path);
      if (!audio) return std::unexpected(std::move(audio.error()));
      auto converted = resample_to_16k(audio->samples, audio->sample_rate);
      if (!converted) return std::unexpected(std::move(converted.error()));
      samples = std::move(*converted);
    }
    auto answer = send_file_transcription_job(speech_jobs, std::move(samples), from);
    return wait_result(answer);
  } catch (const std::bad_alloc &) {
    return fail("not enough memory to read " + path);
  }
}

}  // namespace

void run_file_transcription(AppHandle app, SpeechJobs speech_jobs, TranslateJobs translate_jobs,
                            std::string path, std::optional<std::string> from, std::string to) {
  auto transcript = transcribe_file(speech_jobs, path, from);
  if (transcript) {
    finish_transcript(app, translate_jobs, *transcript, from, to);
  } else {
    emit_error(app, transcript.error());
  }
  emit_session_ended(app);
}

}  // namespace brenvik
