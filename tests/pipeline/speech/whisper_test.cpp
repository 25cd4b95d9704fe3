#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/speech/whisper_context.h"
#include "pipeline/speech/whisper_model_file.h"
#include "pipeline/speech/whisper_path.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/whisper_model.h"

// OpenBLAS's own: 0 for its single-threaded build, 1 for its own threads, 2 for OpenMP's;
// and the threads its next product runs on.
extern "C" int openblas_get_parallel(void);
extern "C" int openblas_get_num_threads(void);
// GNU OpenMP's own account of its settings, on standard error.
extern "C" void omp_display_env(int verbose);

namespace brenvik {
namespace {

using testing::TempDir;

template <class R>
auto wait(R receiver) {
  return wait_result(receiver);
}

const std::string &tiny_model() {
  static const std::string model = testing::make_whisper_model();
  return model;
}

// Bursts of a tone with pauses: something for the encoder to hear.
std::vector<float> speechlike(size_t samples) {
  std::vector<float> audio(samples);
  for (size_t i = 0; i < samples; ++i)
    audio[i] = ((i / 8000) % 2) ? 0.3f * std::sin(static_cast<float>(i) * 0.07f) : 0.0f;
  return audio;
}

class WhisperModel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "ar.bin", tiny_model());
    state_.speech_dir = dir_.path();
  }
  TempDir dir_;
  SpeechWorkerState state_;
};

const char *kLoadFailed = "could not load the speech model for ar: Failed to create a new whisper context.";

TEST_F(WhisperModel, ArabicRecordingInOnePassThroughTheRealLibrary) {
  EXPECT_EQ(whisper_library_version(), whisper_built_version());
  const auto audio = speechlike(16000 * 35);  // longer than one window of the library
  auto segments = run_whisper(state_, audio.data(), audio.size(), "ar");
  ASSERT_TRUE(segments) << segments.error().chain();
  ASSERT_GE(segments->size(), 2u);
  std::string joined;
  for (const auto &s : *segments) {
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.text, std::string(trim_unicode_space(s.text)));
    EXPECT_LE(s.start, s.end);
    joined += (joined.empty() ? "" : " ") + s.text;
  }
  EXPECT_GE(segments->back().start, 29.0f);  // the second window of the library
  ASSERT_TRUE(state_.whisper_context);
  const auto *loaded = state_.whisper_context.get();

  state_.brenvik_loaded = false;  // Arabic never needs the Brenvik model
  auto t = transcribe_recording(state_, audio.data(), audio.size(), "ar");
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->text, joined);
  EXPECT_EQ(t->language, "ar");
  EXPECT_TRUE(t->words.empty());
  EXPECT_GT(t->ttft_ms, 0.0f);
  EXPECT_EQ(state_.whisper_context.get(), loaded);  // loaded once, kept

  // The one-window path takes Arabic to Whisper before any engine check.
  auto window = transcribe_window(state_, audio.data(), 32000, "ar", true);
  ASSERT_TRUE(window) << window.error().chain();
  EXPECT_FALSE(window->text.empty());

  auto empty = transcribe_recording(state_, nullptr, 0, "ar");
  EXPECT_EQ(empty.error().message, "speech engine error: Input sample buffer was empty.");
}

TEST_F(WhisperModel, BadModelFilesGiveTheirTextsAndNeverEndTheProcess) {
  const std::string &good = tiny_model();
  testing::WhisperModelShape f32;
  f32.ftype = 0;
  std::string many_dims = good.substr(0, good.size());
  // The first tensor's dimension count lies right after the vocabulary: find it by its
  // name's position instead, and make it 9 (the library would write past a 4-array).
  const auto name_at = many_dims.find("encoder.positional_embedding");
  ASSERT_NE(name_at, std::string::npos);
  const int32_t nine = 9;
  std::memcpy(&many_dims[name_at - 4 * 5], &nine, 4);
  std::string bad_type = good;
  const int32_t unknown_type = 99;
  std::memcpy(&bad_type[name_at - 4 * 3], &unknown_type, 4);
  std::string huge = good.substr(0, 4 + 11 * 4);
  const int32_t big_state = 8192;
  std::memcpy(&huge[4 + 2 * 4], &big_state, 4);
  std::memcpy(&huge[4 + 6 * 4], &big_state, 4);
  huge += good.substr(huge.size());

  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string(5000, '\x5a')},
      {"magic only", good.substr(0, 4)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"cut inside the header", good.substr(0, 30)},
      {"all f32", testing::make_whisper_model(f32)},
      {"nine dimensions", many_dims},
      {"unknown tensor type", bad_type},
      {"a header promising far more than the file holds", huge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir_ / "ar.bin", c.bytes);
    SpeechWorkerState state;
    state.speech_dir = dir_.path();
    const float sample = 0;
    auto t = transcribe_with_whisper(state, &sample, 1, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), kLoadFailed);
    EXPECT_FALSE(state.whisper_context);
  }

  std::filesystem::remove(dir_ / "ar.bin");
  const float sample = 0;
  SpeechWorkerState state;
  state.speech_dir = dir_.path();
  EXPECT_EQ(transcribe_with_whisper(state, &sample, 1, false).error().message,
            "Download Arabic in Languages\u2026 to transcribe it.");
  EXPECT_EQ(process_stream_chunk(state, &sample, 1, "ar").error().message,
            "Download Arabic in Languages\u2026 to transcribe it.");
  EXPECT_FALSE(state.whisper_stream);  // no stream without a model
}

// Whatever stands at the model's place, the load answers at once with the library's
// text, and leaves it there: a load never removes a language's model.
TEST(WhisperModelFile, FilesOfTheWrongKindFailTheLoadAtOnceAndStay) {
  TempDir dir;
  const auto path = dir / "ar.bin";
  ASSERT_TRUE(testing::run_without_read_override([&] {
    for (testing::FileKind kind : testing::ALL_FILE_KINDS) {
      SCOPED_TRACE(testing::file_kind_name(kind));
      // The unreadable one is a sound model: only its mode keeps it from being read.
      if (kind == testing::FileKind::unreadable) {
        std::filesystem::remove_all(path);
        testing::write_file(path, tiny_model());
      }
      ASSERT_NO_THROW(testing::make_file_kind(path, kind));
      const auto context = testing::answer_in_time(path, [&] {
        SpeechWorkerState state;
        state.speech_dir = dir.path();
        return load_whisper_model(state, "ar");
      });
      ASSERT_TRUE(context) << "the load never answered";
      ASSERT_FALSE(*context);
      EXPECT_EQ(context->error().chain(), kLoadFailed);
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path, ec)));
    }
  }));
}

// The catalogue's Arabic model is quantised (q5_0); q8_0 is the other common form.
TEST(WhisperModelFile, QuantisedModelsLoadAndRun) {
  for (const int32_t ftype : {7, 8}) {
    SCOPED_TRACE(ftype);
    testing::WhisperModelShape shape;
    shape.ftype = ftype;
    TempDir dir;
    testing::write_file(dir / "ar.bin", testing::make_whisper_model(shape));
    SpeechWorkerState state;
    state.speech_dir = dir.path();
    const auto audio = speechlike(16000 * 3);
    auto segments = run_whisper(state, audio.data(), audio.size(), "ar");
    ASSERT_TRUE(segments) << segments.error().chain();
    EXPECT_FALSE(segments->empty());
  }
}

// A build that quietly fell back to the x86-64 baseline would run Arabic about twice as
// slow with nothing else to show for it.
TEST(WhisperBuild, UsesTheInstructionSetsOfThisProcessor) {
  const std::string info = whisper_system_info();
  ASSERT_NE(info.find("CPU : "), std::string::npos) << info;
  if (whisper_build_kind() == "portable")
    GTEST_SKIP() << "whisper.cpp is the portable x86-64 build (BRENVIK_WHISPER_PORTABLE=1)";
  EXPECT_EQ(whisper_build_kind(), "native");
#if defined(__x86_64__)
  __builtin_cpu_init();
  const struct {
    bool present;
    const char *name;
  } sets[] = {{__builtin_cpu_supports("avx") != 0, "AVX"},
              {__builtin_cpu_supports("avx2") != 0, "AVX2"},
              {__builtin_cpu_supports("fma") != 0, "FMA"},
              {__builtin_cpu_supports("f16c") != 0, "F16C"}};
  for (const auto &set : sets) {
    if (set.present) {
      EXPECT_NE(info.find(std::string(" ") + set.name + " = 1 |"), std::string::npos)
          << set.name << " is missing from: " << info;
    }
  }
#endif
}

// ggml's threads are OpenMP's. OpenBLAS's pthread build, which has the same library
// name and may be the one the alternatives system picks, would run threads of its own
// that compete with ggml's for the processors: the OpenMP build has to be the one loaded,
// and its products run on as many threads as the pass (the processors this process may
// use, at most 8).
TEST_F(WhisperModel, MatrixProductsRunOnOpenBlasInThePassesOpenMpThreads) {
  EXPECT_NE(whisper_system_info().find(" OPENMP = 1 |"), std::string::npos)
      << whisper_system_info();
  EXPECT_EQ(openblas_get_parallel(), 2);
  Dl_info loaded{};
  ASSERT_NE(::dladdr(reinterpret_cast<void *>(&openblas_get_parallel), &loaded), 0);
  EXPECT_NE(std::string(loaded.dli_fname).find("/openblas-openmp/"), std::string::npos)
      << loaded.dli_fname;

  // A pass on a thread allowed two processors, fewer than OpenBLAS would take by itself.
  cpu_set_t allowed, two;
  CPU_ZERO(&allowed);
  CPU_ZERO(&two);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++c)
    if (CPU_ISSET(c, &allowed)) CPU_SET(c, &two);
  bool ran = false;
  int blas_threads = 0;
  std::thread([&] {
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return;
    const auto audio = speechlike(16000 * 3);
    ran = run_whisper(state_, audio.data(), audio.size(), "ar").has_value();
    blas_threads = openblas_get_num_threads();
  }).join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(blas_threads, CPU_COUNT(&two));
}

// The OpenMP runtime that ggml and OpenBLAS wait in spins only briefly before it sleeps,
// unless the user chose otherwise: its own account of its settings, in a copy of this
// program started with each environment, which keeps its process name. With
// BRENVIK_SHOW_OPENMP set, this case is that copy and only gives the account.
TEST(WhisperThreads, WaitingThreadsSpinBrieflyUnlessTheUserChose) {
  if (std::getenv("BRENVIK_SHOW_OPENMP")) {
    omp_display_env(1);
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    std::fprintf(stderr, "process name: %s\n", name.c_str());
    return;
  }
  struct Case {
    const char *environment;  // added to the copy's, which has no OpenMP setting of its own
    const char *shown;
  } cases[] = {
      {"", "GOMP_SPINCOUNT = '10000'"},
      {"GOMP_SPINCOUNT=77", "GOMP_SPINCOUNT = '77'"},
      {"OMP_WAIT_POLICY=active", "OMP_WAIT_POLICY = 'ACTIVE'"},
  };
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  for (const auto &c : cases) {
    const std::string command = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT BRENVIK_SHOW_OPENMP=1 " +
                                std::string(c.environment) + " '" + self.string() +
                                "' --gtest_filter=WhisperThreads.* 2>&1";
    std::string shown;
    if (FILE *p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) shown.append(buffer, n);
      ::pclose(p);
    }
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.environment << "\n" << shown;
    EXPECT_NE(shown.find("process name: speech_tests\n"), std::string::npos) << shown;
    if (*c.environment) {
      EXPECT_EQ(shown.find("GOMP_SPINCOUNT = '10000'"), std::string::npos) << shown;
    }
  }
}

TEST(WhisperModelPath, OnlyTableCodesAndPlainPathsReachTheFileSystem) {
  TempDir dir;
  testing::write_file(dir / "ar.bin", tiny_model());
  SpeechWorkerState state;
  state.speech_dir = dir.path();
  EXPECT_EQ(load_whisper_model(state, "../ar").error().message, "unsupported language '../ar'");
  EXPECT_EQ(load_whisper_model(state, std::string("ar\0x", 4)).error().message.substr(0, 22),
            "unsupported language '");
  state.speech_dir = dir.path().string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(load_whisper_model(state, "ar").error().chain(), kLoadFailed);
}

TEST(WhisperModelFile, AcceptsTheWrittenModelAndRefusesItsDamagedForms) {
  const auto &good = tiny_model();
  const auto bytes = [](const std::string &s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size());
  };
  EXPECT_TRUE(check_whisper_model_bytes(bytes(good)));
  EXPECT_FALSE(check_whisper_model_bytes(bytes(good + "x")));
  EXPECT_FALSE(check_whisper_model_bytes(bytes(good.substr(0, good.size() - 1))));
  EXPECT_EQ(check_whisper_model_bytes(bytes("lmgg")).error().message, "the model file is truncated");
  EXPECT_EQ(check_whisper_model_bytes(bytes("abcd")).error().message, "not a ggml Whisper model");
  testing::WhisperModelShape f32;
  f32.ftype = 0;
  EXPECT_EQ(check_whisper_model_bytes(bytes(testing::make_whisper_model(f32))).error().message,
            "the model's weight type is not supported");
}

TEST_F(WhisperModel, LibraryLogNeverReachesStandardError) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    SpeechWorkerState state;
    state.speech_dir = dir_.path();
    ASSERT_TRUE(load_whisper_model(state, "ar"));
    const auto audio = speechlike(16000);
    ASSERT_TRUE(run_whisper(state, audio.data(), audio.size(), "ar"));
  }
  testing::write_file(dir_ / "ar.bin", std::string(64, '\x01'));
  SpeechWorkerState state;
  state.speech_dir = dir_.path();
  EXPECT_FALSE(load_whisper_model(state, "ar"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The live steps on the real library, through the worker's jobs.
TEST_F(WhisperModel, ArabicStreamThroughTheWorkerJobs) {
  auto started = start_speech_worker(dir_.path());
  ASSERT_TRUE(started);
  const SpeechJobs jobs = std::move(*started);

  // Opening finish with no stream and no Brenvik model.
  EXPECT_EQ(wait(send_finish_stream_job(jobs)).error().message,
            "the Brenvik model is not loaded");

  const auto second = speechlike(16000);
  auto first = wait(send_stream_job(jobs, second, "ar"));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, (StreamUpdate{"", {}, "", "ar"}));  // no pass before 2 s

  auto pass = wait(send_stream_job(jobs, second, "ar"));
  ASSERT_TRUE(pass) << pass.error().chain();
  EXPECT_EQ(pass->text, "");
  EXPECT_FALSE(pass->pending.empty());  // every segment tentative below 8 s
  EXPECT_EQ(pass->language, "ar");

  // Four-second chunks up to 26 s: at 25 s everything is committed.
  std::vector<StreamUpdate> updates;
  const auto four = speechlike(64000);
  for (int i = 0; i < 6; ++i) {
    auto u = wait(send_stream_job(jobs, four, "ar"));
    ASSERT_TRUE(u) << u.error().chain();
    updates.push_back(std::move(*u));
  }
  const auto &full = updates.back();  // 2 + 24 = 26 s held
  EXPECT_FALSE(full.text.empty());
  EXPECT_EQ(full.pending, "");
  ASSERT_FALSE(full.words.empty());
  for (const auto &w : full.words) EXPECT_LT(w.start, 26.0f);

  // After the limit the stream starts over at 26 s; the finish pass covers the rest.
  ASSERT_TRUE(wait(send_stream_job(jobs, second, "ar")));
  auto last = wait(send_finish_stream_job(jobs));
  ASSERT_TRUE(last) << last.error().chain();
  EXPECT_FALSE(last->text.empty());
  EXPECT_EQ(last->pending, "");
  ASSERT_FALSE(last->words.empty());
  EXPECT_GE(last->words.front().start, 26.0f);

  // The stream is closed: the next finish asks the engine, which has no model.
  EXPECT_EQ(wait(send_finish_stream_job(jobs)).error().message,
            "the Brenvik model is not loaded");
}

TEST_F(WhisperModel, UnloadDropsTheStreamAndTheModel) {
  const auto audio = speechlike(16000);
  ASSERT_TRUE(process_stream_chunk(state_, audio.data(), audio.size(), "ar"));
  ASSERT_TRUE(state_.whisper_stream);
  std::weak_ptr<WhisperContext> was = state_.whisper_context;
  unload_whisper(state_);
  EXPECT_FALSE(state_.whisper_stream);
  EXPECT_TRUE(was.expired());  // freed with its last holder

  // The next chunk loads the model again and opens a new stream at 0 s.
  ASSERT_TRUE(process_stream_chunk(state_, audio.data(), audio.size(), "ar"));
  ASSERT_TRUE(state_.whisper_context);
  ASSERT_TRUE(state_.whisper_stream);
  EXPECT_EQ(state_.whisper_stream->offset, 0.0f);
  EXPECT_EQ(state_.whisper_stream->samples.size(), 16000u);

  // Once the file is gone, the next load says so.
  unload_whisper(state_);
  std::filesystem::remove(dir_ / "ar.bin");
  EXPECT_EQ(process_stream_chunk(state_, audio.data(), audio.size(), "ar").error().message,
            "Download Arabic in Languages\u2026 to transcribe it.");
}

}  // namespace
}  // namespace brenvik
