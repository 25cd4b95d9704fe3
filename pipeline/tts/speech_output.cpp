/*
 * Turns text into speech by starting an external program, piping the text to its standard input
 * and keeping its pid so that it can be ended later. speak ends the old speech, then
 * speak_with_voices picks a voice, starts the child, writes all the text, closes the pipe and
 * stores the child in the slot. The slot's mutex guards that one field; starting the child and
 * writing to it happen without the lock. A child that has finished talking stays in the slot until
 * a later stop, speak or the slot's destructor reaps it.
 */
#include "pipeline/tts/speech_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/write_signals.h"

extern char **environ;

namespace brenvik {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words are views into `line` and live only as long as its characters. Trailing blanks bring
// the outer loop round once more with no word left, which the `i > start` test drops.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The reset to -1 makes a second call do nothing, which end_child relies on.
void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// SIGKILL then wait: after this the pid is free again and nothing speaks.
void end_child(SpeakingChild &child) {
  // kill with pid 0 or -1 would signal a whole process group or every reachable process, so an
  // unset pid must stop here. A finished child keeps its pid until waitpid, so the signal cannot
  // hit a stranger.
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    close_fd(child.stdin_fd);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
  }
  close_fd(child.stdin_fd);
}

// What `program --voices` prints; empty when it cannot be run. Spawned by hand rather
// than through popen, whose shell and child would keep the program's ignored signals.
std::string read_voice_listing(const std::string &program) {
  std::string out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  std::string name = program, option = "--voices";
  char *argv[] = {name.data(), option.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const ChildSignalDefaults signals;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, signals.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Our copy of the write end had to be closed first: while it is open, read would not report the
  // end of the output. Draining the pipe before waitpid keeps a child with a long list from
  // blocking on a full pipe.
  if (rc == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

Result<SpeakingChild> start_child(const SpeechCommand &command,
                                  const std::optional<std::string> &voice) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(Error("couldn't start the system voice", {std::strerror(errno)}));
  std::vector<std::string> args{command.program, "--stdin"};
  if (voice) {
    args.push_back("-v");
    args.push_back(*voice);
  }
  if (command.wav_path) args.push_back("--stdout");
  std::vector<char *> argv;
  // Pointers are taken once `args` is complete, because a later push_back could move the strings.
  // With voice "de" and a wav path the command is `espeak-ng --stdin -v de --stdout`.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  if (command.wav_path)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, command.wav_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const ChildSignalDefaults signals;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, signals.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(fds[1]);
    return fail(Error("couldn't start the system voice", {std::strerror(rc)}));
  }
  return SpeakingChild{pid, fds[1]};
}

Result<void> write_all(int fd, std::string_view text) {
  // A pipe may take only part of a long text, so each round drops what was written and sends the
  // rest. If the child has exited, write fails with EPIPE only while SIGPIPE is ignored or
  // blocked.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error("couldn't send the text to the system voice", {std::strerror(errno)}));
    if (n == 0) return fail("couldn't send the text to the system voice");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

SpeechOutputSlot::~SpeechOutputSlot() {
  // The application never destroys its slot; a test's slot must not leave a child behind.
  if (child) end_child(*child);
}

// A row starting "5 de" gives the voice {"de", "de"}: the language word serves as both name and
// locale. "Pty" in the header fails the digit test.
std::optional<Voice> parse_voice_line(std::string_view line) {
  const auto words = split_words(line);
  if (words.size() < 2) return std::nullopt;
  for (char c : words[0])
    if (c < '0' || c > '9') return std::nullopt;  // the header line
  const std::string language(words[1]);
  return Voice{language, language};
}

std::vector<Voice> collect_voices(std::string_view listing) {
  std::vector<Voice> voices;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const auto line = listing.substr(0, end);
    if (auto voice = parse_voice_line(line)) voices.push_back(std::move(*voice));
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return voices;
}

std::vector<Voice> list_voices(const std::string &program) {
  return collect_voices(read_voice_listing(program));
}

const std::vector<Voice> &installed_voices() {
  // Concurrent first callers wait for one listing; an empty result is kept as well.
  static const std::vector<Voice> voices = list_voices("espeak-ng");
  return voices;
}

// The table's preferred voice wins, then the first voice whose locale fits. For "en" that is
// "en-us" if listed, otherwise for instance "en-gb". The separator test keeps a code from matching
// a longer one that merely starts with the same letters.
std::optional<std::string> choose_voice(std::string_view language, const std::vector<Voice> &voices) {
  if (language.size() == 2) {
    for (const auto &row : VOICE_TABLE) {
      if (language != row.code) continue;
      const std::string preferred = row.voice;
      for (const auto &v : voices)
        if (v.name == preferred || v.name.starts_with(preferred + " (")) return v.name;
    }
  }
  if (language.empty()) return std::nullopt;
  // espeak-ng names a language without region by its bare code ("de", "ar").
  for (const auto &v : voices) {
    const std::string_view locale = v.locale;
    if (locale == language) return v.name;
    if (locale.size() > language.size() && locale.starts_with(language) &&
        (locale[language.size()] == '-' || locale[language.size()] == '_'))
      return v.name;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> speak(SpeechOutputSlot &slot, std::string_view text,
                                         std::string_view language, const SpeechCommand &command) {
  stop_speech(slot);  // before the first use's voice listing: the old speech ends now
  return speak_with_voices(slot, text, language, installed_voices(), command);
}

Result<std::optional<std::string>> speak_with_voices(SpeechOutputSlot &slot, std::string_view text,
                                                     std::string_view language,
                                                     const std::vector<Voice> &voices,
                                                     const SpeechCommand &command) {
  stop_speech(slot);
  const auto voice = choose_voice(language, voices);
  auto child = start_child(command, voice);
  if (!child) return std::unexpected(child.error());
  if (auto written = write_all(child->stdin_fd, text); !written) {
    // The slot does not know this child yet, so stop_speech could not end it.
    end_child(*child);
    return std::unexpected(written.error());
  }
  close_fd(child->stdin_fd);  // end of text: espeak-ng speaks it and exits
  {
    std::lock_guard lock(slot.mutex);
    // Another request may have stored its child meanwhile: that one is cut off here,
    // or it would speak on with nobody able to stop it.
    if (slot.child) end_child(*slot.child);
    slot.child = *child;
  }
  if (!voice) return std::optional<std::string>(std::string(NO_VOICE_WARNING));
  return std::optional<std::string>();
}

void stop_speech(SpeechOutputSlot &slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return;
  SpeakingChild child = *slot.child;
  slot.child.reset();
  end_child(child);
}

std::optional<pid_t> speaking_pid(SpeechOutputSlot &slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return std::nullopt;
  return slot.child->pid;
}

}  // namespace brenvik
