#include "pipeline/audio/wav_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/audio/wav_reader.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uint32_t RATE = 16000;
constexpr uint64_t OFFSET = 10;  // the samples start after some other bytes

// `count` 16-bit samples, each its own index, after OFFSET bytes of something else.
std::string source_bytes(uint64_t count) {
  std::string bytes(OFFSET, 'h');
  for (uint64_t i = 0; i < count; ++i) {
    bytes += static_cast<char>(i & 0xFF);
    bytes += static_cast<char>((i >> 8) & 0x7F);
  }
  return bytes;
}

void expect_samples(const fs::path &wav, uint64_t count) {
  auto read = read_wav(wav);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->sample_rate, RATE);
  ASSERT_EQ(read->samples.size(), count);
  for (uint64_t i = 0; i < count; ++i)
    ASSERT_EQ(read->samples[i], static_cast<float>(i & 0x7FFF) / 32768.0f) << i;
}

// Whether a file on disk is the WAV of a run of samples: the same header, every sample.
TEST(WavWriter, AFileIsTheWavOfSamplesOnlyWhenEveryByteIs) {
  TempDir dir;
  write_file(dir / "source", source_bytes(1001));
  UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(source.get(), 0);
  const Pcm16Run run{.fd = source.get(), .offset = OFFSET, .samples = 1000, .rate = RATE};
  auto wav = write_pcm16_wav(run, dir.path(), "take");
  ASSERT_TRUE(wav) << wav.error().chain();
  const std::string whole = read_file(*wav);

  struct Case {
    const char *name;
    std::string bytes;
    Pcm16Run run;
    bool same;
  } cases[] = {
      {"the same", whole, run, true},
      {"a sample changed", whole.substr(0, 500) + "\x7F" + whole.substr(501), run, false},
      {"a sample short", whole.substr(0, whole.size() - 2), run, false},
      {"the samples from one later",
       whole,
       {.fd = source.get(), .offset = OFFSET + 2, .samples = 1000, .rate = RATE},
       false},
      {"another rate", whole, {.fd = source.get(), .offset = OFFSET, .samples = 1000, .rate = 8000},
       false},
      {"empty", "", run, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "other.wav", c.bytes);
    UniqueFd other(::open((dir / "other.wav").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(other.get(), 0);
    auto same = is_pcm16_wav_of(other.get(), c.run);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, c.same);
  }
}

// The WAV is named like any file of the user's: 0666 less the umask.
TEST(WavWriter, AWavHasTheModeTheUmaskGives) {
  TempDir dir;
  write_file(dir / "source", source_bytes(10));
  UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t before = ::umask(mask);
    auto wav = write_pcm16_wav({.fd = source.get(), .offset = OFFSET, .samples = 10, .rate = RATE},
                               dir.path(), "take");
    ::umask(before);
    ASSERT_TRUE(wav) << wav.error().chain();
    struct stat st{};
    ASSERT_EQ(::stat(wav->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// A system without /proc cannot name an unnamed file: the WAV is then written under a
// hidden name and renamed, and nothing else stays. Tried in a mount namespace of its own
// with an empty /proc.
TEST(WavWriter, WithoutProcTheWavIsWrittenUnderAHiddenNameFirst) {
  TempDir dir;
  write_file(dir / "source", source_bytes(5000));
  write_file(dir / "out" / "take.wav", "taken");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      ::_exit(77);
    if (fs::exists("/proc/self")) ::_exit(78);
    UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
    auto wav =
        write_pcm16_wav({.fd = source.get(), .offset = OFFSET, .samples = 5000, .rate = RATE},
                        dir / "out", "take");
    ::_exit(wav && *wav == dir / "out" / "take (2).wav" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "no mount namespace without /proc could be made here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"take (2).wav", "take.wav"}));
  EXPECT_EQ(read_file(dir / "out" / "take.wav"), "taken");
  expect_samples(dir / "out" / "take (2).wav", 5000);
}

// The WAV is synced whole before it has a name, so a power cut never leaves a named WAV
// with less in it; a name something stands at is passed over without a word, and a
// writer that refuses the name it is told of gets nothing named.
TEST(WavWriter, TheWavIsSyncedBeforeItIsNamed) {
  TempDir dir;
  write_file(dir / "source", source_bytes(300));
  write_file(dir / "out" / "take.wav", "taken");
  UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(source.get(), 0);
  const Pcm16Run run{.fd = source.get(), .offset = OFFSET, .samples = 300, .rate = RATE};
  std::vector<std::string> events;
  const WavNaming naming{
      .before_naming =
          [&](int number) {
            events.push_back("naming " + std::to_string(number));
            return 0;
          },
      .sync = [&](int fd) {
        struct stat st{};
        ::fstat(fd, &st);
        events.push_back("sync of " + std::to_string(st.st_size) + " bytes, " +
                         std::to_string(st.st_nlink) + " names");
        return sync_file(fd);
      }};
  auto wav = write_pcm16_wav(run, dir / "out", "take", naming);
  ASSERT_TRUE(wav) << wav.error().chain();
  EXPECT_EQ(*wav, dir / "out" / "take (2).wav");
  EXPECT_EQ(events, (std::vector<std::string>{"sync of 644 bytes, 0 names", "naming 2"}));
  expect_samples(*wav, 300);

  auto refused = write_pcm16_wav(
      run, dir / "out", "take", WavNaming{.before_naming = [](int) { return EIO; }, .sync = {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), std::strerror(EIO));
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"take (2).wav", "take.wav"}));
}

TEST(WavWriter, HiddenTemporariesAreToldByTheirExactName) {
  EXPECT_TRUE(is_hidden_wav_temporary(".take.wav-abcd1234", "take"));
  EXPECT_TRUE(is_hidden_wav_temporary(".take.wav-0000zzzz", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".take.wav-abcd123", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".take.wav-abcd12345", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".take.wav-ABCD1234", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".take.wav-abcd-234", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary("take.wav-abcd1234", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".take (2).wav-abcd1234", "take"));
  EXPECT_FALSE(is_hidden_wav_temporary(".other.wav-abcd1234", "take"));
}

}  // namespace
}  // namespace brenvik
