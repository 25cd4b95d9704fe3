#include "pipeline/audio/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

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

// The dictation's microphone as a press starts it: its level time read now.
MicrophoneOpener dictation_opener() {
  return [level_from = std::chrono::steady_clock::now()](ChunkSender chunks, AppHandle app) {
    return open_dictation_microphone(std::move(chunks), std::move(app), level_from);
  };
}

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
// the virtual microphone that its monitor feeds, then stops the recorder and drains the
// chunk channel.
Result<Captured> capture_speech(const std::filesystem::path &wav, AppHandle app, MicrophoneOpener opener) {
  auto started = start_recorder(std::move(app), std::move(opener));
  if (!started) return std::unexpected(started.error());
  Captured out;
  out.rate = started->sample_rate;
  std::atomic<size_t> received{0};
  std::thread consumer([&] {
    while (auto chunk = started->chunks.recv()) {
      out.samples.insert(out.samples.end(), chunk->begin(), chunk->end());
      ++out.chunks;
      received.store(out.samples.size());
    }
  });
  const std::string play = "paplay --device=vmic '" + wav.string() + "'";
  const int played = std::system(play.c_str());
  // paplay ends once the server has played the sound; its tail is still on its way
  // through the monitor. The monitor goes on at real time, so 300 ms more of audio
  // than had come when paplay ended holds it.
  const size_t tail = received.load() + out.rate * 3 / 10;
  testing::wait_until([&] { return received.load() >= tail; });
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
  auto captured = capture_speech(wav, sink, dictation_opener());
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

// Output of a shell command, trailing line feed removed.
std::string run(const std::string &command) {
  std::string out = testing::command_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The rig's default source swapped for a new null source of this format, and put back
// afterwards: the desktop tests share the one sound server.
class TemporarySource {
 public:
  TemporarySource(const std::string &format, uint32_t rate, uint32_t channels) {
    previous_ = run("pactl get-default-source");
    module_ = run("pactl load-module module-null-source source_name=brenvik_format format=" +
                  format + " rate=" + std::to_string(rate) +
                  " channels=" + std::to_string(channels));
    run("pactl set-default-source brenvik_format");
  }
  ~TemporarySource() {
    run("pactl set-default-source " + previous_);
    if (!module_.empty()) run("pactl unload-module " + module_);
  }
  bool loaded() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }

 private:
  std::string previous_, module_;
};

TEST(MicrophoneThreaded, TheSourcesOwnFormatRateAndChannels) {
  if (auto why = testing::use_desktop_rig(testing::Rig::sound)) GTEST_SKIP() << *why;
  struct Case {
    const char *format;
    uint32_t rate, channels;
    const char *refusal;  // nullptr: opens at `rate`
  };
  const Case cases[] = {
      {"float32le", 48000, 1, nullptr},
      {"float32be", 22050, 2, nullptr},  // the server swaps the bytes
      {"s32le", 32000, 3, nullptr},
      {"s16be", 11025, 1, nullptr},
      {"s24le", 48000, 2, "unsupported microphone sample format I24"},
      {"s24-32le", 48000, 2, "unsupported microphone sample format I24"},
      {"u8", 8000, 1, "unsupported microphone sample format U8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    TemporarySource source(c.format, c.rate, c.channels);
    ASSERT_TRUE(source.loaded());
    auto started = start_recorder(nullptr, open_microphone);
    if (c.refusal) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().chain(), c.refusal);
      continue;
    }
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(started->sample_rate, c.rate);
    // A silent source still delivers buffers of its frames, mixed to mono.
    auto chunk = started->chunks.recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::count(chunk->begin(), chunk->end(), 0.0f), static_cast<ptrdiff_t>(chunk->size()));
    started->handle.release();
    while (started->chunks.recv()) {
    }
  }
}

constexpr const char *kNoMicrophone =
    "No microphone found. Connect one, or check the input device in your sound settings.";

// A sound server of the test's own holding one null sink and nothing else: a computer
// with speakers and no microphone. While it runs, the sound clients of this process
// (and the pactl it starts) talk to it rather than to the rig's server.
class SpeakersOnlyServer {
 public:
  SpeakersOnlyServer() {
    const auto runtime = dir_ / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    if (const char *server = ::getenv("PULSE_SERVER")) previous_ = server;
    const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Not tied to the test's pipes, or ctest would wait on them if the test died.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::setsid();
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("HOME", dir_.path().c_str(), 1);
      ::execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
               "--disallow-exit", "-n", "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=speakers", log.c_str(),
               static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(up_ = run("pactl info >/dev/null 2>&1 && echo up") == "up") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  }
  ~SpeakersOnlyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (previous_.empty())
      ::unsetenv("PULSE_SERVER");
    else
      ::setenv("PULSE_SERVER", previous_.c_str(), 1);
  }
  SpeakersOnlyServer(const SpeakersOnlyServer &) = delete;
  SpeakersOnlyServer &operator=(const SpeakersOnlyServer &) = delete;
  bool up() const { return up_; }

 private:
  testing::TempDir dir_;
  std::string previous_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// Opens and closes the default source as the main window's recorder and as the
// dictation's: the chain of the refusal, or "" when both recorded.
std::string open_both_ways(const std::shared_ptr<RecordingSink> &sink) {
  std::string refusal;
  for (bool dictation : {false, true}) {
    auto started =
        start_recorder(sink, dictation ? dictation_opener() : MicrophoneOpener(open_microphone));
    if (!started) {
      refusal = started.error().chain();
      continue;
    }
    if (!started->chunks.recv()) refusal = "no chunk arrived";
    started->handle.release();
    while (started->chunks.recv()) {
    }
  }
  return refusal;
}

// A monitor is the server's fallback when it has no microphone, and is refused; beside a
// microphone a monitor made the default is the user's choice (a call's audio) and records.
TEST(MicrophoneThreaded, ASinksMonitorIsNoMicrophone) {
  if (auto why = testing::use_desktop_rig(testing::Rig::sound)) GTEST_SKIP() << *why;
  auto sink = std::make_shared<RecordingSink>();
  {
    SpeakersOnlyServer server;
    ASSERT_TRUE(server.up()) << "pulseaudio did not start";
    // With nothing else, the server's default source is the speakers' monitor.
    ASSERT_EQ(run("pactl get-default-source"), "speakers.monitor");
    EXPECT_EQ(open_both_ways(sink), kNoMicrophone);
    // A microphone plugged in beside the speakers becomes the default and records.
    ASSERT_FALSE(run("pactl load-module module-null-source source_name=microphone").empty());
    ASSERT_EQ(run("pactl get-default-source"), "microphone");
    EXPECT_EQ(open_both_ways(sink), "");
    // The user then picks the speakers' monitor: it records.
    run("pactl set-default-source speakers.monitor");
    ASSERT_EQ(run("pactl get-default-source"), "speakers.monitor");
    EXPECT_EQ(open_both_ways(sink), "");
  }
  // On the rig's server a monitor chosen as the default records too, with its virtual
  // microphone beside it.
  const std::string rig_default = run("pactl get-default-source");
  ASSERT_FALSE(rig_default.empty());
  ASSERT_NE(rig_default, "vmic.monitor");
  run("pactl set-default-source vmic.monitor");
  const std::string on_monitor = open_both_ways(sink);
  run("pactl set-default-source " + rig_default);
  EXPECT_EQ(on_monitor, "");
  EXPECT_EQ(open_both_ways(sink), "");
}

TEST(MicrophoneThreaded, AStreamKilledByTheServerIsReportedOnlyByTheMainWindowsRecorder) {
  if (auto why = testing::use_desktop_rig(testing::Rig::sound)) GTEST_SKIP() << *why;
  for (bool dictation : {false, true}) {
    SCOPED_TRACE(dictation ? "dictation" : "main window");
    auto sink = std::make_shared<RecordingSink>();
    auto started = start_recorder(sink, dictation ? dictation_opener() : MicrophoneOpener(open_microphone));
    ASSERT_TRUE(started) << started.error().chain();
    ASSERT_TRUE(started->chunks.recv());
    std::istringstream outputs(run("pactl list short source-outputs"));
    int killed = 0;
    // Only clients' streams: the virtual microphone's own reading of the monitor stays.
    for (std::string line; std::getline(outputs, line);)
      if (line.find("protocol-native.c") != std::string::npos)
        killed += run("pacmd kill-source-output " + line.substr(0, line.find('\t')) +
                      " >/dev/null 2>&1 && echo killed") == "killed";
    ASSERT_EQ(killed, 1);
    if (!dictation) {
      ASSERT_TRUE(sink->wait_for("error", 1, 10s));
      EXPECT_EQ(sink->payloads("error"),
                (std::vector<std::string>{"\"Microphone problem: The requested audio device is not "
                                          "available. It may have been disconnected.\""}));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(sink->payloads("error").empty());
    }
    // The recorder still waits for its stop; then the chunk channel closes.
    started->handle.release();
    while (started->chunks.recv()) {
    }
  }
}

}  // namespace
}  // namespace brenvik
