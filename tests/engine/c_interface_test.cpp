/*
 * Drives the C entry points for loading, transcribing and streaming, and the helpers behind them,
 * checking return codes together with the text left in velmor_last_error. Model images are built
 * in memory by QeltWriter or the speech checkpoint helpers, then passed to velmor_load. The loaded
 * model, its serial, the stream buffers and the last error are globals shared by all tests in the
 * process. Tests that install a model or fill the stream therefore have to put that state back, or
 * the ones after them start from the wrong place.
 */
#include "engine/velmor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "tests/support/qelt_writer.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

using testing::QeltWriter;

// Returns a std::string, so that EXPECT_EQ compares characters and not pointers.
std::string error_text() { return velmor_last_error(); }

// Installs a bare speech model (no weights; its pool not started) so that the checks
// behind "is a model loaded" can be reached, and removes it again.
struct FakeSpeechModel {
  // speech_model points into this object while it lives, so it must stay in place until the end of
  // the test's scope.
  EngineModel model;
  EngineModel *saved;
  // saved is initialised before the body runs, so it holds the former pointer and not the address
  // of model.
  FakeSpeechModel() : saved(speech_model) {
    model.language_codes = {"en", "de", "fr"};
    speech_model = &model;
  }
  // Only the pointer is put back. Nothing is deleted, because the model is a member and not a heap
  // object.
  ~FakeSpeechModel() { speech_model = saved; }
};

TEST(CInterface, LoadRefusesShortOrNullInput) {
  const uint8_t bytes[16] = {};
  struct {
    const void *data;
    size_t size;
  } cases[] = {{nullptr, 500}, {bytes, 0}, {bytes, 11}, {bytes, 12}, {bytes, 16}};
  // A null pointer with a claimed size of 500 must be refused before a byte is read. The 16 zero
  // bytes fail just like the 11, so length alone is not enough to pass.
  for (const auto &c : cases) {
    EXPECT_EQ(velmor_load(c.data, c.size), -1) << c.size;
    EXPECT_EQ(error_text(), "invalid .qelt model") << c.size;
  }
}

// The error text shows which way a load went: "speech model" appears in it only if the first
// config was taken for a speech one. Each image here fails to load in the end, so the text is the
// only sign of the decision.
TEST(CInterface, LoadKindDecision) {
  struct {
    const char *name;
    std::array<float, 13> config;
    uint32_t rank;
    const char *error;
  } cases[] = {
      // Speech-shaped: binding refuses a checkpoint without its layout.
      {"speech", QeltWriter::default_speech_config(), 1, "failed to load .qelt speech model"},
      {"sample_rate_off", [] { auto c = QeltWriter::default_speech_config(); c[9] = 16000.5f; return c; }(),
       1, "failed to load .qelt model"},
      {"magic_off", [] { auto c = QeltWriter::default_speech_config(); c[0] = 3247.0f; return c; }(),
       1, "failed to load .qelt model"},
  };
  for (const auto &c : cases) {
    QeltWriter w;
    w.add_speech_config(c.config);
    // Both build() results last until the end of the full expression, so the pointer is valid
    // during the call. The size is taken from a second build, which has to produce the same bytes.
    EXPECT_EQ(velmor_load(w.build().data(), w.build().size()), -1) << c.name;
    EXPECT_EQ(error_text(), c.error) << c.name;
    EXPECT_EQ(speech_model, nullptr);
    EXPECT_EQ(text_model, nullptr);
  }
  // An empty directory is of the text kind.
  QeltWriter empty;
  const std::vector<uint8_t> image = empty.build();
  EXPECT_EQ(velmor_load(image.data(), image.size()), -1);
  EXPECT_EQ(error_text(), "failed to load .qelt model");
  // The first shaped tensor decides, even when a later one would pass.
  QeltWriter two;
  auto off = QeltWriter::default_speech_config();
  // The second config is the one the "speech" case uses, so choosing it would give the speech
  // error text instead.
  off[9] = 8000.0f;
  two.add_speech_config(off);
  two.add_speech_config();
  const std::vector<uint8_t> image2 = two.build();
  EXPECT_EQ(velmor_load(image2.data(), image2.size()), -1);
  EXPECT_EQ(error_text(), "failed to load .qelt model");
}

TEST(CInterface, SpeechLoadAttemptsAdvanceTheSerial) {
  QeltWriter w;
  w.add_speech_config();
  const std::vector<uint8_t> image = w.build();
  const uint64_t before = speech_model_serial;
  // The result is ignored on purpose. A config without the rest of a model fails to load, as the
  // "speech" case above shows, yet the serial still has to move by one.
  velmor_load(image.data(), image.size());
  EXPECT_EQ(speech_model_serial, before + 1);
}

// An n-gram memory whose heads side by side are wider than the model cannot run: the
// load refuses it, rather than every later call failing.
TEST(CInterface, LoadRefusesAnNgramMemoryWiderThanTheModel) {
  testing::SpeechCheckpointConfig config;
  config.ngram_layers = {1};
  config.ngram_heads = 2;
  config.ngram_row_width = config.d_model;  // 2 x d > d
  const std::vector<uint8_t> wide = testing::speech_checkpoint_image(config);
  EXPECT_EQ(velmor_load(wide.data(), wide.size()), -1);
  EXPECT_EQ(error_text(), "failed to load .qelt speech model");
  EXPECT_EQ(speech_model, nullptr);
  // The widest layout that fits loads and transcribes.
  config.ngram_row_width = config.d_model / 2;
  // Two heads of d_model / 2 add up to exactly d_model, so the limit itself is allowed.
  const std::vector<uint8_t> fits = testing::speech_checkpoint_image(config);
  ASSERT_EQ(velmor_load(fits.data(), fits.size()), 0) << error_text();
  const std::vector<float> silence(8000, 0.0f);
  std::vector<char> out(1 << 16);
  EXPECT_GE(velmor_transcribe(silence.data(), static_cast<int>(silence.size()), nullptr, nullptr, 0,
                              out.data(), static_cast<int>(out.size())),
            0)
      << error_text();
  // A successful load leaves a heap model in the global. It is deleted and the pointer cleared,
  // since later tests assert that no model is present.
  delete speech_model;
  speech_model = nullptr;
}

TEST(CInterface, EntriesWithoutModel) {
  ASSERT_EQ(speech_model, nullptr);
  // Compared again at the end, to show that a refused call leaves the caller's buffer alone.
  char out[8] = "keep";
  const float sample = 0.0f;
  EXPECT_EQ(velmor_transcribe(&sample, 1, "en", nullptr, 0, out, 8), -1);
  EXPECT_EQ(error_text(), "no speech model loaded; pass a Brenvik .qelt to velmor_load");
  // The model check comes before every argument check.
  EXPECT_EQ(velmor_transcribe(nullptr, -1, "xx", nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(error_text(), "no speech model loaded; pass a Brenvik .qelt to velmor_load");
  EXPECT_EQ(velmor_stream_transcribe_process(nullptr, -5, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(error_text(), "no speech model loaded; pass a Brenvik .qelt to velmor_load");
  EXPECT_EQ(velmor_stream_transcribe_stop(nullptr, 0), -1);
  EXPECT_EQ(error_text(), "no speech model loaded; pass a Brenvik .qelt to velmor_load");
  EXPECT_STREQ(out, "keep");
}

TEST(CInterface, ArgumentChecksInOrder) {
  // Without a model each call would stop at the "no speech model" check and never reach its
  // arguments.
  FakeSpeechModel fake;
  const float s[4] = {};
  char out[16];
  // Many cases carry a second fault, so the error text reveals the order of the checks: audio
  // first, then the output buffer, then the language. A null sample pointer together with the
  // unknown language "zz", for example, must report "invalid audio".
  struct Case {
    const char *name;
    int (*call)(const float *, char *);
    const char *error;
  };
  // The two entries differ on null samples. velmor_transcribe refuses them even with a count of 0,
  // while the stream call accepts null with 0 and goes on to check the buffer and the language.
  const Case cases[] = {
      {"transcribe null samples", [](const float *, char *o) { return velmor_transcribe(nullptr, 0, "zz", nullptr, 1, o, 16); }, "invalid audio"},
      {"transcribe negative count", [](const float *s, char *o) { return velmor_transcribe(s, -1, "zz", nullptr, 1, o, 16); }, "invalid audio"},
      {"transcribe null out", [](const float *s, char *) { return velmor_transcribe(s, 4, "zz", nullptr, 1, nullptr, 16); }, "no output buffer"},
      {"transcribe cap 0", [](const float *s, char *o) { return velmor_transcribe(s, 4, "zz", nullptr, 1, o, 0); }, "no output buffer"},
      {"transcribe cap negative", [](const float *s, char *o) { return velmor_transcribe(s, 4, "zz", nullptr, 1, o, -3); }, "no output buffer"},
      {"transcribe unknown", [](const float *s, char *o) { return velmor_transcribe(s, 4, "zz", nullptr, 1, o, 16); }, "unknown language zz"},
      {"transcribe case matters", [](const float *s, char *o) { return velmor_transcribe(s, 4, "EN", nullptr, 0, o, 16); }, "unknown language EN"},
      {"transcribe prefix only", [](const float *s, char *o) { return velmor_transcribe(s, 4, "e", nullptr, 0, o, 16); }, "unknown language e"},
      {"transcribe longer", [](const float *s, char *o) { return velmor_transcribe(s, 4, "enx", nullptr, 0, o, 16); }, "unknown language enx"},
      {"stream negative count", [](const float *s, char *o) { return velmor_stream_transcribe_process(s, -1, "zz", nullptr, o, 16); }, "invalid audio"},
      {"stream null samples with count", [](const float *, char *o) { return velmor_stream_transcribe_process(nullptr, 3, "zz", nullptr, o, 16); }, "invalid audio"},
      {"stream null out", [](const float *s, char *) { return velmor_stream_transcribe_process(s, 4, "zz", nullptr, nullptr, 16); }, "no output buffer"},
      {"stream cap 0", [](const float *, char *o) { return velmor_stream_transcribe_process(nullptr, 0, "zz", nullptr, o, 0); }, "no output buffer"},
      {"stream unknown", [](const float *, char *o) { return velmor_stream_transcribe_process(nullptr, 0, "DE", nullptr, o, 16); }, "unknown language DE"},
      {"stop null out", [](const float *, char *) { return velmor_stream_transcribe_stop(nullptr, 5); }, "no output buffer"},
      {"stop cap 0", [](const float *, char *o) { return velmor_stream_transcribe_stop(o, 0); }, "no output buffer"},
  };
  for (const Case &c : cases) {
    // Refilled before each call, so a write by one case cannot be blamed on another.
    std::strcpy(out, "untouched");
    EXPECT_EQ(c.call(s, out), -1) << c.name;
    EXPECT_EQ(error_text(), c.error) << c.name;
    EXPECT_STREQ(out, "untouched") << c.name;
  }
}

TEST(CInterface, LanguageIndex) {
  FakeSpeechModel fake;
  EXPECT_EQ(find_language_index(nullptr), -1);
  EXPECT_EQ(find_language_index(""), -1);
  EXPECT_EQ(find_language_index("en"), 0);
  EXPECT_EQ(find_language_index("fr"), 2);
  // Cleared first, so that the text checked below must come from this lookup. -2 marks a code that
  // is not in the list, unlike -1 for no language given; the match is case-sensitive.
  last_error.clear();
  EXPECT_EQ(find_language_index("Fr"), -2);
  EXPECT_EQ(last_error, "unknown language Fr");
}

TEST(CInterface, OutputBufferRule) {
  char out[16];
  // cap counts the terminating NUL, so at most cap - 1 characters are copied. With cap 8, the ten
  // characters of {"text":1} are cut to the first seven, even though that is no longer valid JSON,
  // and cap 1 leaves room for the NUL alone.
  struct {
    const char *text;
    int32_t cap;
    const char *written;
  } cases[] = {{"{}", 8, "{}"}, {"{\"text\":1}", 8, "{\"text\""}, {"{}", 1, ""}, {"abc", 4, "abc"}, {"abcd", 4, "abc"}};
  for (const auto &c : cases) {
    // The filler makes a write beyond the NUL visible in the last check of the loop.
    std::memset(out, 'x', sizeof out);
    write_output(c.text, out, c.cap);
    EXPECT_STREQ(out, c.written);
    const size_t end = std::strlen(c.written);
    EXPECT_EQ(end, std::min<size_t>(std::strlen(c.text), c.cap - 1));
    EXPECT_EQ(out[end + 1], 'x');  // nothing past the NUL
  }
}

TEST(CInterface, ResetStreamState) {
  stream_audio.assign(100, 0.5f);
  stream_words.committed_words.push_back({"a", 0.0, 1.0, 0.9});
  stream_words.pending_words.push_back({"b", 1.0, 2.0, 0.9});
  stream_words.pass_words.push_back({"c", 2.0, 3.0, 0.9});
  stream_words.commit_time = 3.0;
  stream_start_time = 4.0;
  stream_language = 2;
  reset_stream_state();
  EXPECT_TRUE(stream_audio.empty());
  EXPECT_TRUE(stream_words.committed_words.empty());
  // Capacity is checked and not just size: clear() would keep the allocation, whereas a reset has
  // to give the memory back.
  EXPECT_EQ(stream_words.pending_words.capacity(), 0u);
  EXPECT_TRUE(stream_words.pass_words.empty());
  EXPECT_EQ(stream_words.commit_time, 0.0);
  EXPECT_EQ(stream_start_time, 0.0);
  // The same -1 that find_language_index returns when no language is given.
  EXPECT_EQ(stream_language, -1);
}

// Every id from the language token base on must be a piece "<|" .. (at least 5 bytes)
// whose code is the piece without its first and last two bytes. A load that succeeds
// empties the stream; one that fails leaves it as it was.
TEST(CInterface, LanguagePiecesAndTheStreamAcrossLoads) {
  testing::SpeechCheckpointConfig config;
  config.languages = {"en", "de"};
  // "<|abc" has exactly 5 bytes and loads: without its first and last two bytes only "a" is left,
  // and the ending need not be "|>". "<||>" has 4 bytes and "<|e" has 3, so both are refused, as
  // are pieces that do not begin with "<|".
  const struct {
    const char *piece;
    const char *code;  // null: the load fails
  } cases[] = {
      {"<|x|>", "x"},      {"<|abc", "a"},   {"<|de|>", "de"},    {"<||>", nullptr},
      {"(|de|>", nullptr}, {"<|e", nullptr}, {"|<de|>", nullptr},
  };
  for (const auto &c : cases) {
    testing::SpeechCheckpoint checkpoint = testing::make_speech_checkpoint(config);
    // The last vocabulary entry belongs to the second language, which is why "en" stays first in
    // the codes expected below.
    checkpoint.vocabulary.entries.back().piece = c.piece;
    // The vocabulary is stored as bytes inside a tensor. It has to be rebuilt after the edit and
    // before the image is built, or the image would still carry the old piece.
    checkpoint.writer.tensors[checkpoint.at("vocabulary")].data = checkpoint.vocabulary.build();
    const std::vector<uint8_t> image = checkpoint.build();

    // The stream is filled anew for each case, because a successful load before it has emptied it.
    stream_audio.assign(10, 0.5f);
    stream_words.pending_words = {{"kept", 0.0, 0.5, 1.0}};
    stream_start_time = 2.0;
    stream_language = 1;
    const int rc = velmor_load(image.data(), image.size());
    if (c.code != nullptr) {
      ASSERT_EQ(rc, 0) << c.piece << ": " << error_text();
      EXPECT_EQ(speech_model->language_codes, (std::vector<std::string>{"en", c.code})) << c.piece;
      EXPECT_TRUE(stream_audio.empty()) << c.piece;
      EXPECT_TRUE(stream_words.pending_words.empty()) << c.piece;
      EXPECT_EQ(stream_start_time, 0.0) << c.piece;
      EXPECT_EQ(stream_language, -1) << c.piece;
    } else {
      EXPECT_EQ(rc, -1) << c.piece;
      EXPECT_EQ(error_text(), "failed to load .qelt speech model") << c.piece;
      // The "<||>" case follows a successful load, so this also shows that a failed speech load
      // drops the earlier model, although it keeps the stream.
      EXPECT_EQ(speech_model, nullptr) << c.piece;
      EXPECT_EQ(stream_audio.size(), 10u) << c.piece;
      ASSERT_EQ(stream_words.pending_words.size(), 1u) << c.piece;
      EXPECT_EQ(stream_start_time, 2.0) << c.piece;
      EXPECT_EQ(stream_language, 1) << c.piece;
    }
  }
  // The last case failed: no speech model is left behind for the tests that follow.
  ASSERT_EQ(speech_model, nullptr);
  // The failed last case kept its stream contents, which would otherwise leak into later tests.
  reset_stream_state();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers through predefined macros.
#define VELMOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. The call sits in an inner #if because a compiler without
// __has_feature could not parse it, even behind a defined() test on the same line.
#define VELMOR_UNDER_SANITIZER 1
#endif
#endif

// Out of memory while loading: the entry answers -1 with its text and keeps going.
// Runs in a child process whose address space is capped; sanitizers reserve too much
// address space to run under such a cap.
TEST(CInterface, AllocationFailureInsideLoadIsAnError) {
#ifdef VELMOR_UNDER_SANITIZER
  GTEST_SKIP() << "address-space caps do not work under sanitizers";
#else
  QeltWriter w;
  w.add_speech_config();
  w.add_blob(std::vector<uint8_t>(size_t{256} << 20, 1));  // 256 MiB to copy
  const std::vector<uint8_t> image = w.build();
  // The limit set below cannot be raised again by an ordinary process, so it is confined to a
  // child. The image is built before the fork and is already part of the child's memory when the
  // limit is applied.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    rlimit cap{};
    // Current use plus a margin far below the image's size.
    FILE *statm = std::fopen("/proc/self/statm", "r");
    // The first number in statm is the total size of the address space in pages.
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
    std::fclose(statm);
    // Leaves 64 MiB to grow, too little for another copy of the 256 MiB blob.
    cap.rlim_cur = cap.rlim_max = pages * 4096ul + (size_t{64} << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
    const int rc = velmor_load(image.data(), image.size());
    const bool ok = rc == -1 && std::string(velmor_last_error()) == "failed to load .qelt speech model" &&
                    speech_model == nullptr;
    // _exit ends the child without running exit handlers or the rest of the test program. Codes 3
    // and 4 above mark a failed setup, and 1 a wrong answer from the load.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An allocation exception that escaped the C entry would abort the child by signal. This has to
  // be ruled out first, as the exit status only has a meaning after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace velmor
