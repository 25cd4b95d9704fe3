#include "pipeline/session/session_loop.h"

#include <cmath>
#include <functional>

#include "pipeline/audio/resample.h"
#include "pipeline/session/live_transcript.h"
#include "pipeline/session/session_events.h"
#include "pipeline/speech/live_step.h"
#include "pipeline/speech/speech_jobs.h"

namespace brenvik {
namespace {

// At most one "level" per interval; only the chunk that is due is measured.
class LevelMeter {
 public:
  explicit LevelMeter(const AppHandle &app) : app_(app) {}
  void meter(std::span<const float> chunk) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < LEVEL_INTERVAL) return;
    last_ = now;
    emit_level(app_, chunk_level(chunk));
  }

 private:
  const AppHandle &app_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

Result<void> run_hold(SessionParams &p) {
  LevelMeter level(p.app);
  const uint64_t limit = uint64_t{p.sample_rate} * HOLD_SECONDS;
  std::vector<float> buffer;
  while (auto chunk = p.audio_chunks.recv()) {
    level.meter(*chunk);
    if (buffer.size() >= limit) continue;
    const auto take =
        static_cast<size_t>(std::min<uint64_t>(limit - buffer.size(), chunk->size()));
    buffer.insert(buffer.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(take));
    if (take > 0 && buffer.size() == limit) {
      emit_notice(p.app, kLimitNotice);
      p.recorder_stop.send(StopMessage{});
    }
  }
  emit_level(p.app, 0.0f);

  auto converted = resample_to_16k(buffer, p.sample_rate);
  buffer = {};
  if (!converted) return std::unexpected(std::move(converted.error()));
  if (converted->size() < HOLD_MIN_SAMPLES) {
    emit_notice(p.app, kTooShortNotice);
    return {};
  }
  if (converted->size() > TRANSCRIPT_WINDOW) converted->resize(TRANSCRIPT_WINDOW);
  auto answer = send_transcription_job(p.speech_jobs, std::move(*converted), p.from);
  auto transcript = wait_result(answer);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  finish_transcript(p.app, p.translate_jobs, *transcript, p.from, p.to);
  return {};
}

Result<void> run_live(SessionParams &p) {
  // Closes any stream an earlier user left open; its answer does not matter.
  (void)send_finish_stream_job(p.speech_jobs).wait();

  LiveTranscript live;
  live.app = p.app;
  live.translate_jobs = p.translate_jobs;
  live.language = p.from;
  live.target = p.to;
  live.meeting_writer = std::move(p.meeting_writer);
  live.backlog = p.backlog;
  LevelMeter level(p.app);
  // Made once: the loop hands it on for every chunk.
  const std::function<void(std::span<const float>)> meter = [&level](std::span<const float> chunk) {
    level.meter(chunk);
  };
  std::vector<float> buffer;
  while (auto chunk = p.audio_chunks.recv()) {
    level.meter(*chunk);
    buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    // What arrived while the last step was answered goes with this one, so a worker that
    // fell behind catches up instead of working through a queue of one-second steps.
    while (auto samples = take_live_step(buffer, p.audio_chunks, p.sample_rate,
                                         live_step_limit(live.language, p.sample_rate), meter)) {
      auto step = stream_chunk(p.sample_rate, p.speech_jobs, std::move(*samples), live);
      if (!step) return step;
    }
  }
  p.audio_chunks = ChunkReceiver();

  if (buffer.size() > p.sample_rate / 10) {
    auto rest = stream_chunk(p.sample_rate, p.speech_jobs, std::move(buffer), live);
    if (!rest) return rest;
  }
  auto answer = send_finish_stream_job(p.speech_jobs);
  auto last = wait_result(answer);
  if (!last) return std::unexpected(std::move(last.error()));
  on_stream_update(live, std::move(*last), true);

  // Once the finish has run, every word is in the file and the meeting's audio copy goes.
  // The backlog hears of the finish before it is queued, so a quit from here on waits
  // for it.
  if (live.meeting_writer)
    queue_meeting_finish(p.app, p.translate_jobs, std::move(live.meeting_writer),
                         p.backlog ? p.backlog->finish_job_after() : std::function<void()>());
  return {};
}

}  // namespace

float chunk_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void run_session(SessionParams params) {
  const bool hold = !params.live && !params.meeting_writer;
  auto outcome = hold ? run_hold(params) : run_live(params);
  // A failed step leaves chunks behind; they are of no use any more.
  params.audio_chunks = ChunkReceiver();

  // A failed step loses the words not yet flushed; the quit does not bring them back, but
  // the audio they were heard in goes with the rest to the meeting's WAV, once the relay
  // has written the last chunk and after the pieces already queued have had their turn.
  if (!outcome && params.backlog) {
    params.backlog->drop_unflushed();
    if (params.backlog->audio())
      params.backlog->once_audio_relayed(
          [meeting = std::weak_ptr(params.backlog), jobs = params.translate_jobs] {
            if (auto backlog = meeting.lock())
              jobs.send([backlog](TranslateWorkerState &) {
                write_meeting_audio_tail(*backlog, MeetingBacklog::Clock::now(),
                                         MeetingAudioEnd::stopped_with_error);
              });
          });
  }
  if (params.backlog) params.backlog->mark_session_ended();
  if (!outcome) emit_error(params.app, outcome.error());
  emit_level(params.app, 0.0f);
  // Whatever ended the session, its microphone is closed, its keep-awake and microphone
  // claim are given back and its recording counts as over before the windows hear of
  // it, so neither a new start nor a dictation is refused by a leftover.
  params.recorder_stop.send(StopMessage{});
  params.recorder_stop.reset();
  if (params.holds) params.holds->session_ended();
  emit_session_ended(params.app);
}

}  // namespace brenvik
