/*
 * Checks how a voice is picked from the espeak-ng listing and how the speaking child process is
 * started, replaced and reaped. A SpeechOutputSlot holds the current child: a speak call fills it,
 * killing and reaping the previous one, and stop_speech empties it. Most process tests run small
 * shell scripts in place of the real program and learn what the child received from files it
 * writes beside itself. Since the child runs on its own, the tests poll for those files before
 * they read them.
 */
#include "pipeline/tts/speech_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/write_signals.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using testing::TempDir;

// After a reap the pid belongs to nobody: not our child, and no process at all.
void expect_reaped(pid_t pid) {
  // Cleared first so that an ECHILD left by an earlier call can't satisfy the check below.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a limit of zero gives it one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A stand-in for espeak-ng that records its arguments and text, then keeps talking.
std::string fake_voice(const TempDir &dir) {
  const auto path = dir / "fake-voice";
  // The arguments are written before the text, so once the .text file exists the .args file is
  // complete. cat returns at end of input, which means the speaker has to close its end of the
  // pipe. With exec the sleep takes over the shell's pid, so killing that pid leaves no sleeper
  // behind.
  testing::write_file(path, "#!/bin/sh\necho \"$@\" > \"$0.args\"\ncat > \"$0.text\"\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(SpeechVoices, ParsesTheListingOfEspeakNg) {
  // The heading, the garbage line and the empty line yield no voice, and the last row counts
  // although no newline ends it.
  const auto voices = collect_voices(
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 5  ar              --/M      Arabic             sem/ar\n"
      " 2  en-gb           --/M      English_(Great_Britain) gmw/en            (en 2)\n"
      " 5  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
      "garbage\n"
      "\n"
      " 5  pt-br           --/M      Portuguese_(Brazil) roa/pt-BR           (pt 5)");
  EXPECT_EQ(voices, (std::vector<Voice>{{"ar", "ar"}, {"en-gb", "en-gb"}, {"en-us", "en-us"},
                                         {"pt-br", "pt-br"}}));
}

TEST(SpeechVoices, ChoosesTheTableVoiceThenTheLanguageThenNone) {
  const std::vector<Voice> all = {{"en-gb", "en-gb"}, {"en-us", "en-us"}, {"de", "de"},
                                  {"pt-br", "pt-br"}, {"pt", "pt"},       {"ar", "ar"}};
  const std::vector<Voice> no_american = {{"en-gb", "en-gb"}, {"de", "de"}};
  struct Case {
    const char *language;
    const std::vector<Voice> *voices;
    std::optional<std::string> voice;
  } cases[] = {
      {"en", &all, "en-us"},          // the table's voice although en-gb comes first
      {"en", &no_american, "en-gb"},  // no preferred voice: the language's first
      {"de", &all, "de"},
      {"ar", &all, "ar"},
      {"pt", &all, "pt-br"},  // not in the table: the first voice of the language
      {"fr", &all, std::nullopt},
      {"xx", &all, std::nullopt},
      {"", &all, std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(choose_voice(c.language, *c.voices), c.voice) << c.language;
}

TEST(SpeechVoices, TheInstalledEspeakNgHasAVoiceForEveryLanguage) {
  // Needs espeak-ng on the machine: each table row must find its exact voice in the real listing,
  // not a fallback of the same language.
  for (const auto &row : VOICE_TABLE)
    EXPECT_EQ(choose_voice(row.code, installed_voices()), row.voice) << row.code;
}

TEST(SpeechOutput, EspeakNgSpeaksTheTextInItsLanguage) {
  TempDir dir;
  SpeechOutputSlot slot;
  const auto wav = dir / "speech.wav";
  auto answer = speak(slot, "Guten Morgen, wie geht es dir?", "de", {"espeak-ng", wav.string()});
  ASSERT_TRUE(answer) << answer.error().chain();
  // An empty optional inside a successful answer means there was no warning.
  EXPECT_FALSE(*answer);
  // Taken now because stop_speech empties the slot, and the pid is needed afterwards to check the
  // reaping.
  const pid_t pid = *speaking_pid(slot);
  // The finished child stays in the slot, unreaped, until the next stop.
  ASSERT_TRUE(wait_until([&] { return ::waitid(P_PID, pid, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                      std::filesystem::file_size(wav) > 10000; }));
  EXPECT_EQ(testing::read_file(wav).substr(0, 4), "RIFF");
  stop_speech(slot);
  expect_reaped(pid);
  EXPECT_FALSE(speaking_pid(slot));
}

TEST(SpeechOutput, ASecondSpeakKillsAndReapsTheFirst) {
  TempDir dir;
  const std::string program = fake_voice(dir);
  SpeechOutputSlot slot;
  ASSERT_TRUE(speak_with_voices(slot, "first", "de", {{"de", "de"}}, {program, {}}));
  const pid_t first = *speaking_pid(slot);
  // Waits until the script has started reading, so that the second speak interrupts a child that
  // is really running.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "fake-voice.text"); }));

  ASSERT_TRUE(speak_with_voices(slot, "second", "de", {{"de", "de"}}, {program, {}}));
  const pid_t second = *speaking_pid(slot);
  EXPECT_NE(first, second);
  // The second speak must have reaped the first child before returning; no stop came between them.
  expect_reaped(first);
  EXPECT_EQ(::kill(second, 0), 0);

  stop_speech(slot);
  expect_reaped(second);
  stop_speech(slot);  // nothing speaks: nothing to do
}

TEST(SpeechOutput, WithoutASuitableVoiceTheDefaultVoiceSpeaksAndTheAnswerWarns) {
  TempDir dir;
  const std::string program = fake_voice(dir);
  SpeechOutputSlot slot;
  auto answer = speak_with_voices(slot, "Dzień dobry ąę", "pl", {{"de", "de"}}, {program, {}});
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(answer->value_or(""), NO_VOICE_WARNING);
  // The shell creates the .text file empty before cat fills it, so its existence alone isn't
  // enough and the content is compared too.
  ASSERT_TRUE(wait_until([&] {
    return std::filesystem::exists(dir / "fake-voice.text") &&
           testing::read_file(dir / "fake-voice.text") == "Dzień dobry ąę";
  }));
  // The exact match shows that no voice option was passed.
  EXPECT_EQ(testing::read_file(dir / "fake-voice.args"), "--stdin\n");
  stop_speech(slot);
}

TEST(SpeechOutput, AMissingProgramIsAnErrorAndStoresNothing) {
  SpeechOutputSlot slot;
  auto answer = speak_with_voices(slot, "hello", "en", {}, {"/nonexistent/espeak-ng", {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "couldn't start the system voice");
  EXPECT_EQ(answer.error().causes.size(), 1u);
  EXPECT_FALSE(speaking_pid(slot));
}

TEST(SpeechOutput, AVoiceThatEndsBeforeReadingIsAWriteErrorNotASignal) {
  TempDir dir;
  const auto path = dir / "quitting-voice";
  // The script notes its own pid because the slot is empty after the failure and can't supply it.
  testing::write_file(path, "#!/bin/sh\necho $$ > \"$0.pid\"\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  // With SIGPIPE at its default action, the write to the closed pipe would end the test process
  // instead of returning an error.
  ignore_write_signals();
  SpeechOutputSlot slot;
  // 1 MiB can't fit in the pipe's buffer, so the write can't finish before the child has gone.
  const std::string text(1 << 20, 'a');  // more than a pipe holds
  auto answer = speak_with_voices(slot, text, "en", {}, {path.string(), {}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), "couldn't send the text to the system voice: Broken pipe");
  EXPECT_FALSE(speaking_pid(slot));
  // No stop_speech is called here: the failing speak has to reap its child itself.
  expect_reaped(std::stoi(testing::read_file(dir / "quitting-voice.pid")));
}

// The signals ignored in the process whose /proc status line "SigIgn:\t<hex>" is given.
bool ignores(const std::string &status_line, int signal) {
  const auto tab = status_line.find('\t');
  if (!status_line.starts_with("SigIgn:") || tab == std::string::npos) return false;
  // Parsing stops at the first character that isn't a hex digit, so further status lines may
  // follow the mask.
  const unsigned long long mask = std::stoull(status_line.substr(tab + 1), nullptr, 16);
  // Signal n sits at bit n - 1: SIGPIPE is 13 on Linux, so a mask of 1000 hex shifted right by 12
  // gives 1.
  return (mask >> (signal - 1)) & 1;
}

// The program ignores SIGPIPE and SIGXFSZ, and an ignored action survives exec: both
// children of the speech output, the voice listing's and the speaking one, must start
// with the default actions again.
TEST(SpeechOutput, ChildrenStartWithTheDefaultActionsOfTheWriteSignals) {
  ignore_write_signals();
  const std::string own = testing::read_file("/proc/self/status");
  // Fatal, because substr would throw below if the line were not found.
  ASSERT_NE(own.find("SigIgn:"), std::string::npos);
  EXPECT_TRUE(ignores(own.substr(own.find("SigIgn:")), SIGPIPE));
  EXPECT_TRUE(ignores(own.substr(own.find("SigIgn:")), SIGXFSZ));
  TempDir dir;
  const auto path = dir / "voice";
  // The first argument becomes the file's suffix, so the two children leave voice.--voices and
  // voice.--stdin without overwriting each other. $$ is the shell's pid, so grep reports the
  // shell's mask and not its own.
  testing::write_file(path,
                      "#!/bin/sh\n"
                      "grep '^SigIgn:' /proc/$$/status > \"$0.$1\"\n"
                      "echo 'Pty Language Age/Gender VoiceName File Other Languages'\n"
                      "echo ' 5  de  --/M  German  gmw/de'\n"
                      // Only the speaking child has input of its own: the listing's
                      // reads the test's, which a terminal or a pipe keeps open.
                      "[ \"$1\" = --voices ] || cat > /dev/null\n");
  ::chmod(path.c_str(), 0755);
  EXPECT_EQ(list_voices(path.string()), (std::vector<Voice>{{"de", "de"}}));
  SpeechOutputSlot slot;
  ASSERT_TRUE(speak_with_voices(slot, "words", "de", {{"de", "de"}}, {path.string(), {}}));
  for (const char *child : {"--voices", "--stdin"}) {
    SCOPED_TRACE(child);
    const auto status = dir / (std::string("voice.") + child);
    // The final newline shows that grep has written the whole line and not just created the file.
    ASSERT_TRUE(wait_until([&] {
      return std::filesystem::exists(status) && testing::read_file(status).ends_with("\n");
    }));
    const std::string line = testing::read_file(status);
    EXPECT_FALSE(ignores(line, SIGPIPE)) << line;
    EXPECT_FALSE(ignores(line, SIGXFSZ)) << line;
    // Without this check a malformed line would pass the two above, as ignores() returns false for
    // it.
    EXPECT_TRUE(line.starts_with("SigIgn:")) << line;
  }
  stop_speech(slot);
}

TEST(SpeechOutputThreaded, SpeakingFromTwoThreadsLeavesOneChildAndNoZombie) {
  TempDir dir;
  const std::string program = fake_voice(dir);
  SpeechOutputSlot slot;
  std::vector<pid_t> seen;
  std::mutex seen_mutex;
  auto speaker = [&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(speak_with_voices(slot, "words", "de", {{"de", "de"}}, {program, {}}));
      // The other thread may have replaced the child by now, so this pid can be its child, and the
      // same pid can be recorded twice.
      if (auto pid = speaking_pid(slot)) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(*pid);
      }
    }
  };
  std::thread a(speaker), b(speaker);
  a.join();
  b.join();
  // Both threads have joined, so the slot no longer changes and the list can be read without the
  // lock.
  const pid_t last = *speaking_pid(slot);
  // Each replaced child must be gone already, before any stop; a pid listed twice passes the check
  // twice.
  for (pid_t pid : seen)
    if (pid != last) expect_reaped(pid);
  stop_speech(slot);
  expect_reaped(last);
}

}  // namespace
}  // namespace brenvik
