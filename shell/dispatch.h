// The command surface of the two pages: sixteen named commands, each with its argument
// keys, its reply and its errors.
//
// Plain C++: the window layer hands over a name, the JSON arguments and a reply handle,
// and carries back the reply (a JSON value text) or the error message. Synchronous
// commands answer before `invoke_handler` returns; asynchronous ones answer later from a
// thread of their own, so one that waits for a worker never holds up another.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"
#include "shell/command_args.h"

namespace brenvik {

// Success: the reply as JSON text ("null" when there is no value). Failure: the message.
using CommandReply = std::expected<std::string, std::string>;
// Called exactly once, from any thread.
using ReplyHandle = std::move_only_function<void(CommandReply)>;

struct Invocation {
  std::string command;
  CommandArgs args;
  ReplyHandle reply;
};

// What the commands reach in layers that are wired after the shell: each may be left
// empty, and a command that needs an empty one answers "{command} is not available".
struct CommandServices {
  // Starts the recorder and session threads once every check has passed; the session's
  // own ending and its keep-awake release are behind the returned stop. `on_release` runs
  // once the recording stops listening: at the stop, or when its session ends by itself.
  // Failures carry their causes (shown with ": " between them) and never run it.
  std::function<Result<RunningRecording>(
      const AppHandle &app, SpeechJobs speech, TranslateJobs translate, std::string to,
      std::optional<std::string> from, std::optional<std::filesystem::path> meeting_folder,
      bool live, std::function<void()> on_release)>
      start_session;
  // The body of a file-transcription thread (the command starts the thread).
  std::function<void(AppHandle app, SpeechJobs speech, TranslateJobs translate, std::string path,
                     std::optional<std::string> from, std::string to)>
      run_file_transcription;
  // The body of a download thread (the command starts the thread). It removes its id from
  // `downloads` with `AppState::remove_download` before its final event.
  std::function<void(AppHandle app, std::string id, CancelFlag cancel)> install_download;
  // Speaks `text`; nothing, or the warning text when no voice of the language is there.
  std::function<Result<std::optional<std::string>>(AppState &state, std::string text,
                                                   std::string language)>
      speak;
  // Ends any running speech output and reaps it.
  std::function<void(AppState &state)> stop_speech;
  // Removes the program's shortcuts and registers them again when dictation is enabled,
  // recording a failure in `shortcut_error`.
  std::function<void(const AppHandle &app, Dictation &dictation)> register_dictation_shortcuts;
  // Whether the process may type into other applications now (no prompt).
  std::function<bool()> accessibility_trusted;
  // The user's Documents folder (for meeting files).
  std::function<Result<std::filesystem::path>()> documents_dir;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Application> app, CommandServices services);

  // True when `call.command` is one of the sixteen commands; the call is then answered
  // by the command, now or later. False leaves the call unanswered for the bridge.
  bool invoke_handler(Invocation &call);

  // The bridge's whole answer: the command's, or "Command {} not found".
  void dispatch(Invocation call);

  // As `dispatch`, for a JSON argument text (as the pages send it). Text that is not
  // JSON is answered with an error.
  void dispatch_text(std::string command, std::string_view args_json, ReplyHandle reply);

  const CommandServices &services() const { return *services_; }
  const std::shared_ptr<Application> &app() const { return app_; }

 private:
  bool invoke_unguarded(Invocation &call);

  std::shared_ptr<Application> app_;
  std::shared_ptr<const CommandServices> services_;
};

// The sixteen names, in the order of the command table.
const std::array<std::string_view, 16> &command_names();

}  // namespace brenvik
