// Speech output: text read aloud by espeak-ng, one speech at a time.
//
// The running child lives in a `SpeechOutputSlot` (the application keeps one) so that
// the next `speak`, a stop request, a recording start or a dictation press can end it.
// A child is always killed and reaped before it leaves the slot: no voice keeps
// talking out of reach and no zombie stays behind.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brenvik {

// One installed espeak-ng voice: `name` is what `-v` takes, `locale` its language tag.
struct Voice {
  std::string name;
  std::string locale;
  bool operator==(const Voice &) const = default;
};

// The preferred espeak-ng voice per language code.
struct VoiceRow {
  const char *code;
  const char *voice;
};
inline constexpr VoiceRow VOICE_TABLE[] = {{"en", "en-us"}, {"de", "de"}, {"fr", "fr-fr"},
                                           {"es", "es"},    {"it", "it"}, {"nl", "nl"},
                                           {"pl", "pl"},    {"ar", "ar"}};

inline constexpr std::string_view NO_VOICE_WARNING =
    "No voice for this language is installed, so the default voice was used. Install an "
    "espeak-ng voice for it to hear it in its own language.";

// A running espeak-ng with the pipes still open on our side.
struct SpeakingChild {
  pid_t pid = -1;
  int stdin_fd = -1;
};

struct SpeechOutputSlot {
  std::mutex mutex;
  std::optional<SpeakingChild> child;
  ~SpeechOutputSlot();
};

// How espeak-ng is started; tests point it elsewhere or keep the sound in a file.
struct SpeechCommand {
  std::string program = "espeak-ng";
  // When set, `--stdout` is added and the sound is written to this file instead of
  // the sound device.
  std::optional<std::string> wav_path;
};

// One line of `espeak-ng --voices`: "Pty Language Age/Gender VoiceName File Other".
// The header line and lines without a language are skipped.
std::optional<Voice> parse_voice_line(std::string_view line);
std::vector<Voice> collect_voices(std::string_view listing);

// The voices that `program --voices` lists; empty when it cannot be run.
std::vector<Voice> list_voices(const std::string &program);

// The installed voices, read once per process (voices added later are seen after a
// restart); empty when espeak-ng cannot be run.
const std::vector<Voice> &installed_voices();

// The voice for `language` among `voices`, or none (the default voice then speaks).
std::optional<std::string> choose_voice(std::string_view language, const std::vector<Voice> &voices);

// Stops whatever speaks, then reads `text` aloud. The answer is the warning when no
// voice suits the language, else nothing.
Result<std::optional<std::string>> speak(SpeechOutputSlot &slot, std::string_view text,
                                         std::string_view language,
                                         const SpeechCommand &command = {});
Result<std::optional<std::string>> speak_with_voices(SpeechOutputSlot &slot, std::string_view text,
                                                     std::string_view language,
                                                     const std::vector<Voice> &voices,
                                                     const SpeechCommand &command = {});

// Kills and reaps the speaking child, if any; the slot's lock is held until it is gone.
void stop_speech(SpeechOutputSlot &slot);

// The pid of the child in the slot (for tests and diagnostics).
std::optional<pid_t> speaking_pid(SpeechOutputSlot &slot);

}  // namespace brenvik
