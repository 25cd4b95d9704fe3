/*
 * Runs run_file_transcription on a thread of its own and checks the events it leaves in a
 * recording sink. The fixture supplies the sink, a temporary folder and a translate worker, while
 * each test chooses the speech jobs behind the run. In the cases of failure the error event comes
 * first and session-ended still follows. The memory test stands outside the fixture, because it
 * limits the address space of a whole process and so needs a child to do it in.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/file_transcription.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wav_bytes.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

using testing::RecordingSink;
using testing::TempDir;

// A plain 32-bit float WAV file.
std::string float_wav(const std::vector<float> &samples, uint32_t rate, uint16_t channels = 1) {
  // Appends the value's bytes in the machine's own order, which matches WAV's little-endian fields
  // only on a little-endian machine.
  auto u32 = [](std::string &s, uint32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [](std::string &s, uint16_t v) { s.append(reinterpret_cast<const char *>(&v), 2); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 4);
  std::string s = "RIFF";
  // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the format chunk and 8 of the
  // data chunk's header make 36. One mono sample adds 4, giving 40.
  u32(s, 36 + data);
  s += "WAVEfmt ";
  u32(s, 16);
  // Format 3 is IEEE float; 1 would be integer PCM.
  u16(s, 3);
  u16(s, channels);
  u32(s, rate);
  // Bytes per second: 16000 Hz mono gives 16000 * 1 * 4 = 64000.
  u32(s, rate * channels * 4);
  u16(s, static_cast<uint16_t>(channels * 4));
  u16(s, 32);
  s += "data";
  u32(s, data);
  s.append(reinterpret_cast<const char *>(samples.data()), data);
  return s;
}

class FileTranscriptionThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    auto translate = start_translate_worker(dir_ / "packs");
    ASSERT_TRUE(translate);
    translate_ = std::move(*translate);
  }
  // Finds out by reading back a one-sample file, so that tests which need a working reader can
  // skip instead of failing.
  bool reader_built() {
    testing::write_file(dir_ / "probe.wav", float_wav({0.0f}, 16000));
    return read_wav(dir_ / "probe.wav").has_value();
  }
  // The join comes before the events are read, so the list holds all that the transcription thread
  // sent. The sink keeps its events between calls, so a second run in one test needs a new sink.
  std::vector<std::string> run(const SpeechJobs &speech, const std::string &path,
                               std::optional<std::string> from) {
    std::thread thread(run_file_transcription, sink_, speech, translate_, path, from, "de");
    thread.join();
    return testing::session_events(*sink_);
  }

  // Declared first and so destroyed last: the folder outlives the members below it.
  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  TranslateJobs translate_;
};

TEST_F(FileTranscriptionThreaded, AFileThatCannotBeOpenedEndsWithErrorAndSessionEnded) {
  SpeechJobs speech = start_speech_worker(dir_ / "speech").value();
  const std::string path = (dir_ / "missing.wav").string();
  const auto events = run(speech, path, std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  // rfind from position 0 that returns 0 means the event starts with this text; the system's own
  // reason after the path is left open.
  EXPECT_EQ(events[0].rfind("error \"could not open " + path, 0), 0u) << events[0];
  EXPECT_EQ(events[1], "session-ended null");
}

TEST_F(FileTranscriptionThreaded, ALostJobIsReported) {
  if (!reader_built()) GTEST_SKIP() << "the WAV reader is not built yet";
  // The file must be readable, so that the error can only come from the job and not from opening
  // the file.
  testing::write_file(dir_ / "a.wav", float_wav(std::vector<float>(16000, 0.1f), 16000));
  SpeechJobs gone;  // no worker behind it
  EXPECT_EQ(run(gone, (dir_ / "a.wav").string(), "en"),
            (std::vector<std::string>{"error \"internal error: the job crashed\"",
                                      "session-ended null"}));
}

TEST_F(FileTranscriptionThreaded, ARealWavThroughTheRealEngineGivesItsTranscript) {
  if (!reader_built()) GTEST_SKIP() << "the WAV reader is not built yet";
  const auto designed = velmor::testing::make_designed_checkpoint(
      {{"en", {"hello", "world"}}, {"de", {"this", "is", "a", "test"}}});
  SpeechJobs speech = start_speech_worker(dir_ / "speech").value();
  testing::write_file(dir_ / "brenvik.qelt", std::string(designed.image.begin(), designed.image.end()));
  // A sink of its own keeps the events of the model load out of the session's, which are counted
  // below.
  auto loader = std::make_shared<RecordingSink>();
  queue_model_load(loader, speech, dir_ / "brenvik.qelt");
  ASSERT_TRUE(loader->wait_for("status-changed"));

  testing::write_file(dir_ / "speech.wav", float_wav(velmor::testing::designed_audio(), 16000));
  auto events = run(speech, (dir_ / "speech.wav").string(), std::nullopt);
  ASSERT_EQ(events.size(), 2u) << events[0];
  // The comparison stops at ttft_ms because the measured time differs from run to run.
  EXPECT_EQ(events[0].rfind(R"(transcript {"text":"hello world","append":false,"pending":"","language":"en","done":true,"ttft_ms":)", 0), 0u)
      << events[0];
  EXPECT_EQ(events[1], "session-ended null");
  // run joins only the transcription thread, and the translation comes from the worker, so it has
  // to be waited for.
  EXPECT_TRUE(sink_->wait_for("translation"));

  // The chosen language is the one reported, and a silent file gives the notice.
  sink_ = std::make_shared<RecordingSink>();
  testing::write_file(dir_ / "silent.wav", float_wav(std::vector<float>(32000, 0.0f), 16000));
  events = run(speech, (dir_ / "silent.wav").string(), "de");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find(R"("language":"de","done":true)"), std::string::npos) << events[0];
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// Transcribes `path` under a cap on the address space of what the process already maps
// plus 256 MiB; 0 when the events are the memory error and the session's end.
int transcribe_with_little_memory(const std::string &path) {
  size_t pages = 0;
  // The first number in statm is the process's whole mapped size in pages; it stays 0 if the file
  // can't be read.
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  // 2 means the limit could not be set up, which keeps it apart from 1, the wrong events.
  if (pages == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return 2;
  // The limit counts what is already mapped, so the cap starts from there. With 50000 pages of
  // 4096 bytes it is 204800000 + 268435456 = 473235456 bytes.
  const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
  // setrlimit refuses a soft limit above the hard one.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? cap : std::min(cap, limit.rlim_max);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;

  auto sink = std::make_shared<RecordingSink>();
  std::thread(run_file_transcription, sink, SpeechJobs{}, TranslateJobs{}, path, "en", "de").join();
  const auto events = testing::session_events(*sink);
  const std::vector<std::string> expected = {"error \"not enough memory to read " + path + "\"",
                                             "session-ended null"};
  if (events == expected) return 0;
  for (const auto &event : events) std::fprintf(stderr, "%s\n", event.c_str());
  return 1;
}

// A file as long as its header says, 2^31 samples of 16 kHz mono (sparse: nothing but
// its size is real): its samples cannot be held, which is reported like any other
// failure to read it, and the process goes on.
TEST(FileTranscriptionMemory, AFileTooLongForMemoryIsAnErrorAndTheSessionEnds) {
  if (SANITIZED)
    GTEST_SKIP() << "a sanitizer maps its own shadow and allocator: a cap on the address "
                    "space does not mean what it means here";
  TempDir dir;
  testing::WavShape shape;
  // 4294967280 bytes, at two bytes a sample, are 2147483640 samples, eight short of 2^31.
  shape.data_size = 0xFFFFFFF0u;
  const auto path = dir / "long.wav";
  testing::write_file(path, testing::wav_bytes(shape, ""));
  std::filesystem::resize_file(path, 100ull << 30);
  // In this style the child starts the test program anew and runs this test again up to the
  // statement below, so it doesn't inherit threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lowered limit stays in the child, and _Exit hands over the result without running
  // destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(transcribe_with_little_memory(path.string())),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenvik
