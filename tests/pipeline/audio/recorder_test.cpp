#include "pipeline/audio/recorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// A stream that sends chunks from its own thread until it is destroyed, as a sound
// server's callback thread would.
class ScriptedStream : public CaptureStream {
 public:
  explicit ScriptedStream(ChunkSender chunks) {
    thread_ = std::thread([this, chunks = std::move(chunks)] {
      while (!stop_) {
        chunks.send(AudioChunk(160, 0.25f));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ScriptedStream() override {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

MicrophoneOpener scripted_opener(uint32_t rate) {
  return [rate](ChunkSender chunks, AppHandle) -> Result<OpenedMicrophone> {
    return OpenedMicrophone{std::make_unique<ScriptedStream>(std::move(chunks)), rate};
  };
}

TEST(RecorderThreaded, AnswersTheRateDeliversChunksAndStopClosesTheChannel) {
  auto started = start_recorder(std::make_shared<RecordingSink>(), scripted_opener(48000));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->sample_rate, 48000u);
  EXPECT_EQ(started->chunks.recv(), AudioChunk(160, 0.25f));
  started->handle.release();
  // Whatever was queued still arrives, then the channel reports closed.
  while (started->chunks.recv()) {
  }
  started->handle.release();  // a second stop is no error
}

TEST(RecorderThreaded, AStopSentBeforeTheOpenStaysQueued) {
  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [stop_tx, stop_rx] = make_channel<StopMessage>();
  auto [ready_tx, ready_rx] = job_reply<Result<uint32_t>>();
  stop_tx.send(StopMessage{});
  std::thread thread(run_recorder, std::move(chunk_tx), nullptr, std::move(ready_tx),
                     std::move(stop_rx), scripted_opener(44100));
  auto ready = ready_rx.wait();
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, 44100u);
  thread.join();
  while (chunk_rx.recv()) {
  }
}

TEST(RecorderThreaded, ClosingEveryStopSenderEndsCapture) {
  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [stop_tx, stop_rx] = make_channel<StopMessage>();
  auto [ready_tx, ready_rx] = job_reply<Result<uint32_t>>();
  std::thread thread(run_recorder, std::move(chunk_tx), nullptr, std::move(ready_tx),
                     std::move(stop_rx), scripted_opener(16000));
  ASSERT_TRUE(ready_rx.wait().value());
  stop_tx.reset();
  thread.join();
  while (chunk_rx.recv()) {
  }
}

TEST(RecorderThreaded, AFailedOpenAnswersTheErrorAndEndsWithoutWaiting) {
  auto failing = [](ChunkSender, AppHandle) -> Result<OpenedMicrophone> {
    return fail(Error("could not read the microphone's settings", {"Timeout"}));
  };
  auto [chunk_tx, chunk_rx] = make_channel<AudioChunk>();
  auto [stop_tx, stop_rx] = make_channel<StopMessage>();
  auto [ready_tx, ready_rx] = job_reply<Result<uint32_t>>();
  std::thread thread(run_recorder, std::move(chunk_tx), nullptr, std::move(ready_tx),
                     std::move(stop_rx), failing);
  auto ready = ready_rx.wait();
  thread.join();  // ends without a stop message
  ASSERT_TRUE(ready);
  ASSERT_FALSE(*ready);
  EXPECT_EQ(ready->error().chain(), "could not read the microphone's settings: Timeout");
  EXPECT_FALSE(chunk_rx.recv());
  EXPECT_FALSE(stop_tx.send(StopMessage{}));

  auto started = start_recorder(nullptr, failing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "could not read the microphone's settings: Timeout");
}

// Runs `body` in a child process, so environment changes stay there; its exit code.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Microphone, NoSoundServerGivesTheOpenError) {
  testing::TempDir dir;
  const std::string socket = (dir / "no-server").string();
  const int code = in_child([&] {
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    auto [tx, rx] = make_channel<AudioChunk>();
    auto opened = open_microphone(std::move(tx), nullptr);
    if (opened) return 1;
    if (opened.error().chain() !=
        "could not open the microphone. Check that the sound server is running and that the "
        "input device is not blocked.: Connection refused")
      return 2;
    if (rx.recv()) return 3;  // the chunk channel is closed with the error
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A spoken sentence at the rig's rate, made now with espeak-ng.
std::filesystem::path speech_wav(const testing::TempDir &dir) {
  const auto path = dir / "speech.wav";
  const std::string command = "espeak-ng -w '" + path.string() +
                              "' 'Hello, this is a test of the microphone capture.' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return path;
}

double rms(const std::vector<float> &x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

struct Captured {
  uint32_t rate = 0;
  std::vector<float> samples;
  size_t chunks = 0;
};

// Plays the speech into the rig's null sink while a recorder made by `opener` captures
// its monitor, then stops the recorder and drains the chunk channel.
Result<Captured> capture_speech(const std::filesystem::path &wav, AppHandle app, MicrophoneOpener opener) {
  auto started = start_recorder(std::move(app), std::move(opener));
  if (!started) return std::unexpected(started.error());
  Captured out;
  out.rate = started->sample_rate;
  std::atomic<bool> playing{true};
  std::thread consumer([&] {
    while (auto chunk = started->chunks.recv()) {
      out.samples.insert(out.samples.end(), chunk->begin(), chunk->end());
      ++out.chunks;
    }
  });
  const std::string play = "paplay --device=vmic '" + wav.string() + "'";
  const int played = std::system(play.c_str());
  std::this_thread::sleep_for(300ms);
  started->handle.release();
  consumer.join();  // returns only once the chunk channel has closed
  if (played != 0) return fail("paplay failed");
  return out;
}

TEST(MicrophoneThreaded, CapturesTheRigsSourceAtRealTime) {
  if (auto why = testing::use_desktop_rig(testing::Rig::sound)) GTEST_SKIP() << *why;
  testing::TempDir dir;
  const auto wav = speech_wav(dir);
  ASSERT_FALSE(wav.empty()) << "espeak-ng could not write a WAV";
  auto spoken = read_wav(wav).value();
  const double seconds = static_cast<double>(spoken.samples.size()) / spoken.sample_rate;

  auto sink = std::make_shared<RecordingSink>();
  auto captured = capture_speech(wav, sink, open_microphone);
  ASSERT_TRUE(captured) << captured.error().chain();
  EXPECT_GE(captured->rate, 8000u);
  EXPECT_LE(captured->rate, 192000u);
  // Small buffers: many chunks for a couple of seconds of sound.
  EXPECT_GT(captured->chunks, 20u);
  const double got_seconds = static_cast<double>(captured->samples.size()) / captured->rate;
  EXPECT_GT(got_seconds, seconds * 0.9);
  EXPECT_LT(got_seconds, seconds + 30.0);
  // The speech comes through at about its own level (the monitor at full volume).
  const double level = rms(captured->samples) * std::sqrt(got_seconds / seconds);
  EXPECT_GT(level, rms(spoken.samples) * 0.3);
  EXPECT_LT(level, rms(spoken.samples) * 3.0);
  // And it resamples for the speech engine.
  auto at16k = resample_to_16k(captured->samples, captured->rate);
  ASSERT_TRUE(at16k) << at16k.error().chain();
  EXPECT_NEAR(static_cast<double>(at16k->size()), got_seconds * 16000, 2.0);
  EXPECT_TRUE(sink->events().empty());
}

TEST(MicrophoneThreaded, DictationSendsTheWidgetItsLevel) {
  if (auto why = testing::use_desktop_rig(testing::Rig::sound)) GTEST_SKIP() << *why;
  testing::TempDir dir;
  const auto wav = speech_wav(dir);
  ASSERT_FALSE(wav.empty()) << "espeak-ng could not write a WAV";
  auto sink = std::make_shared<RecordingSink>();
  const auto start = std::chrono::steady_clock::now();
  auto captured = capture_speech(wav, sink, dictation_microphone());
  ASSERT_TRUE(captured) << captured.error().chain();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto events = sink->events();
  ASSERT_GT(events.size(), 5u);
  EXPECT_LE(events.size(), static_cast<size_t>(elapsed / 50ms));
  float loudest = 0;
  for (const auto &e : events) {
    EXPECT_EQ(e.target, "widget");
    EXPECT_EQ(e.event, "level");
    loudest = std::max(loudest, std::stof(e.payload));
  }
  EXPECT_GT(loudest, 0.01f);
  EXPECT_LE(loudest, 1.0f);
}

}  // namespace
}  // namespace brenvik
