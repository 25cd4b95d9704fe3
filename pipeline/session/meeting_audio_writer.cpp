#include "pipeline/session/meeting_audio_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "pipeline/workers/worker.h"

namespace brenvik {

struct MeetingAudioWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<AudioChunk> queue;
  bool closed = false;
  bool words_failed = false;
  bool retired = false;
  std::function<std::optional<float>()> words_missing_from;
  std::atomic<uint64_t> unwritten{0};
  std::atomic<bool> given_up{false};
  std::atomic<bool> reported{false};  // the one failure said
};

namespace {

using Clock = MeetingAudioWriterHooks::Clock;
using WordsMissingFrom = std::function<std::optional<float>()>;

void report_once(std::atomic<bool> &reported, const std::function<void(const Error &)> &failed,
                 const Error &error) {
  if (!reported.exchange(true, std::memory_order_acq_rel) && failed) failed(error);
}

}  // namespace

void MeetingAudioWriter::run(std::shared_ptr<State> state, SharedMeetingAudio audio,
                             MeetingAudioWriterHooks hooks) {
  const auto now = [&] { return hooks.now ? hooks.now() : Clock::now(); };
  bool writing = true;
  bool words_done = false;  // noted, or asked after a failure with no one left to answer
  const auto look_at_words = [&](const WordsMissingFrom &words, bool failed) {
    const auto from = words ? words() : std::nullopt;
    if (from) (void)audio->mark_words_missing_from(*from, hooks.sync);
    words_done = from || failed;
  };
  auto synced = now();
  for (;;) {
    std::optional<AudioChunk> chunk;
    WordsMissingFrom words;
    bool failed = false;
    bool stop_here = false;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] {
        return state->closed || !state->queue.empty() ||
               (writing && state->given_up.load(std::memory_order_acquire)) ||
               (!words_done && state->words_failed);
      });
      stop_here = writing && state->given_up.load(std::memory_order_acquire);
      failed = !words_done && state->words_failed;
      if (!state->queue.empty()) {
        chunk = std::move(state->queue.front());
        state->queue.pop_front();
      } else if (!stop_here && !failed) {
        break;  // closed, and every chunk written
      }
      if (!words_done) words = state->words_missing_from;
    }
    if (stop_here) {
      // What the disk took before it stopped answering is the copy: its end is noted for
      // the next start, and nothing is appended after it.
      writing = false;
      (void)audio->mark_ended(hooks.sync);
    }
    if (chunk && writing) {
      auto written = audio->append(*chunk, hooks.write);
      if (written && now() - synced >= MEETING_AUDIO_SYNC_INTERVAL) {
        written = audio->sync(hooks.sync);
        synced = now();
      }
      if (!written) {
        writing = false;
        report_once(state->reported, hooks.failed, written.error());
      }
    }
    if (chunk) state->unwritten.fetch_sub(chunk->size(), std::memory_order_acq_rel);
    if (!words_done && (chunk || failed)) look_at_words(words, failed);
  }
  if (hooks.written) hooks.written();
  // What the hooks hold (the application, the meeting's record) is not kept past the
  // relay's end; the worker may still be working through the meeting's pieces, and a
  // failed one is still noted here, on the copy's own thread.
  hooks.failed = nullptr;
  hooks.written = nullptr;
  hooks.write = nullptr;
  while (!words_done) {
    WordsMissingFrom words;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->words_failed || state->retired; });
      if (!state->words_failed) break;
      words = state->words_missing_from;
    }
    look_at_words(words, true);
  }
}

MeetingAudioWriter::MeetingAudioWriter(std::shared_ptr<State> state,
                                       std::function<void(const Error &)> failed, uint32_t rate,
                                       std::filesystem::path copy)
    : state_(std::move(state)), failed_(std::move(failed)), rate_(rate), copy_(std::move(copy)) {}

MeetingAudioWriter::~MeetingAudioWriter() {
  close();
  retire();
}

Result<SharedMeetingAudioWriter> MeetingAudioWriter::start(SharedMeetingAudio audio,
                                                           MeetingAudioWriterHooks hooks) {
  auto state = std::make_shared<State>();
  SharedMeetingAudioWriter writer(
      new MeetingAudioWriter(state, hooks.failed, audio->rate(), audio->path()));
  if (!spawn_named_thread("meeting-audio-w", [state = std::move(state), audio = std::move(audio),
                                              hooks = std::move(hooks)]() mutable {
        run(std::move(state), std::move(audio), std::move(hooks));
      }))
    return fail("couldn't start the meeting audio thread");
  return writer;
}

void MeetingAudioWriter::write(AudioChunk chunk) {
  if (chunk.empty()) return;
  const uint64_t size = chunk.size();
  const uint64_t limit = uint64_t{rate_} * MEETING_AUDIO_QUEUE_LIMIT.count();
  std::deque<AudioChunk> dropped;
  uint64_t behind = 0;
  bool gave_up = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->given_up.load(std::memory_order_acquire)) return;
    // Counted before it is queued, so the thread never takes away more than was given.
    behind = state_->unwritten.load(std::memory_order_acquire) + size;
    if (behind > limit) {
      gave_up = true;
      state_->given_up.store(true, std::memory_order_release);
      dropped.swap(state_->queue);
      uint64_t samples = 0;
      for (const auto &c : dropped) samples += c.size();
      state_->unwritten.fetch_sub(samples, std::memory_order_acq_rel);
    } else {
      state_->unwritten.fetch_add(size, std::memory_order_acq_rel);
      state_->queue.push_back(std::move(chunk));
    }
  }
  state_->changed.notify_one();
  if (gave_up) {
    dropped.clear();  // its memory goes now, not when the disk answers
    std::fprintf(stderr,
                 "meeting: the copy of the meeting audio in %s is two minutes behind the "
                 "microphone: its disk does not answer, and the copy ends where it stands\n",
                 copy_.c_str());
    report_once(state_->reported, failed_, Error(std::string(MEETING_AUDIO_STALLED)));
    return;
  }
  if (!said_behind_ && behind > uint64_t{rate_} * 60) {
    said_behind_ = true;
    std::fprintf(stderr,
                 "meeting: the copy of the meeting audio in %s is more than a minute behind the "
                 "microphone: its disk is slow or does not answer\n",
                 copy_.c_str());
  }
}

void MeetingAudioWriter::close() {
  // The meeting's record keeps this object for the rest of the run, and the hook holds
  // the application: kept past the relay, it would keep both alive for good.
  failed_ = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_one();
}

void MeetingAudioWriter::watch_words(std::function<std::optional<float>()> words_missing_from) {
  std::lock_guard lock(state_->mutex);
  state_->words_missing_from = std::move(words_missing_from);
}

void MeetingAudioWriter::words_failed() {
  {
    std::lock_guard lock(state_->mutex);
    state_->words_failed = true;
  }
  state_->changed.notify_one();
}

void MeetingAudioWriter::retire() {
  {
    std::lock_guard lock(state_->mutex);
    state_->retired = true;
  }
  state_->changed.notify_one();
}

uint64_t MeetingAudioWriter::unwritten() const {
  return state_->unwritten.load(std::memory_order_acquire);
}

bool MeetingAudioWriter::given_up() const {
  return state_->given_up.load(std::memory_order_acquire);
}

}  // namespace brenvik
