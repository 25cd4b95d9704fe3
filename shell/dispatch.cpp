/*
 * Routes a command name and its JSON arguments to the function that carries it out, and turns the
 * result into a reply. Text enters at dispatch_text, is parsed, and goes through dispatch and
 * invoke_handler to the chain of name tests in invoke_unguarded. There a branch reads its
 * arguments on the calling thread and hands a body to run_now, which replies before it returns, or
 * to run_async, which replies from a new thread. Bodies for run_now may refer to the caller's
 * locals; those for run_async must own what they use.
 */
#include "shell/dispatch.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/json_text.h"
#include "shell/commands.h"

namespace brenvik {

namespace {

using Body = std::move_only_function<CommandReply()>;

// A reply has to be JSON text, so a command without a value sends this word, not an empty string.
const std::string kNull = "null";

CommandReply from(Result<void> r) {
  if (!r) return std::unexpected(r.error().message);
  return kNull;
}

// The string is passed on unquoted: a command that returns plain text must have encoded it as JSON
// already, as translate_text does with json_string.
CommandReply from(Result<std::string> r) {
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

CommandReply unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available");
}

// A body that throws (a full memory, a file-system surprise) is answered, not fatal.
CommandReply run_guarded(Body &body) {
  try {
    return body();
  } catch (const std::exception &e) {
    return std::unexpected(std::string("internal error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("internal error: the command failed"));
  }
}

// The body has finished by the time this returns, which is why callers may capture their locals by
// reference.
void run_now(Invocation &call, Body body) { call.reply(run_guarded(body)); }

// An asynchronous command gets a thread of its own: a fixed pool could leave
// `stop_recording` waiting behind long speech work.
void run_async(Invocation &call, Body body) {
  // Shared between the thread and the catch below: if the thread can't start, its closure is
  // destroyed with its copy, and the handle is still here to report the failure.
  auto reply = std::make_shared<ReplyHandle>(std::move(call.reply));
  try {
    std::thread([reply, body = std::move(body)]() mutable { (*reply)(run_guarded(body)); })
        .detach();
  } catch (const std::system_error &e) {
    (*reply)(std::unexpected("couldn't start the command: " + std::string(e.what())));
  }
}

// Also used when the dictation record is missing, so the text names `state` in that case too.
std::string state_missing(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) + "`";
}

}  // namespace

// dispatch_text looks names up here, while invoke_unguarded tests them one by one: a new command
// needs an entry in both, and a larger array size.
const std::array<std::string_view, 16> &command_names() {
  static const std::array<std::string_view, 16> names{
      "get_status",       "download",        "cancel_download",  "delete_language",
      "start_recording",  "stop_recording",  "translate_text",   "transcribe_file",
      "speak",            "stop_speaking",   "reveal_file",      "get_dictation",
      "set_dictation",    "set_dictation_mode", "set_target_language",
      "open_accessibility_settings"};
  return names;
}

// The services sit behind a shared pointer to const, so an asynchronous body can hold them
// independently of this object's lifetime.
Dispatcher::Dispatcher(std::shared_ptr<Application> app, CommandServices services)
    : app_(std::move(app)),
      services_(std::make_shared<const CommandServices>(std::move(services))) {}

bool Dispatcher::invoke_handler(Invocation &call) {
  // Whatever a reader or a body throws is answered, never carried into the bridge.
  try {
    return invoke_unguarded(call);
  } catch (const std::exception &e) {
    if (call.reply) call.reply(std::unexpected(std::string("internal error: ") + e.what()));
  } catch (...) {
    if (call.reply) call.reply(std::unexpected(std::string("internal error: the command failed")));
  }
  // True after an exception as well: false would make `dispatch` answer the call again with "not
  // found".
  return true;
}

bool Dispatcher::invoke_unguarded(Invocation &call) {
  // A reference into `call`, which may be gone when an asynchronous body runs; those bodies
  // capture `name` by value.
  const std::string &name = call.command;
  const ArgReader args(call.args, name);
  auto app = app_;
  auto svcp = services_;
  // For synchronous bodies only. Asynchronous ones capture `svcp`, which keeps the services alive.
  const CommandServices &svc = *svcp;
  // Shared pointers keep the records alive for the asynchronous bodies.
  auto state = app->app_state();
  auto dictation = app->dictation();
  // Sends the error itself when the record is missing, so the caller just returns true.
  auto need_state = [&]() -> bool {
    if (state) return true;
    call.reply(std::unexpected(state_missing(name)));
    return false;
  };
  auto need_dictation = [&]() -> bool {
    if (dictation) return true;
    call.reply(std::unexpected(state_missing(name)));
    return false;
  };
  // The first argument that fails answers the call; the body does not run.
  auto answer = [&](const Error &e) { call.reply(std::unexpected(e.message)); };

  if (name == "get_status") {
    // The missing record is reported from inside the task, so need_state is not used here.
    run_async(call, [app, state, name]() -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      return from(commands::get_status(app, *state));
    });
  } else if (name == "download") {
    if (!need_state()) return true;
    auto id = args.string("id");
    // The comma sends the error first and then yields true, meaning the call has been handled.
    if (!id) return answer(id.error()), true;
    run_now(call, [&] { return from(commands::download(svc, app, *state, *id)); });
  } else if (name == "cancel_download") {
    if (!need_state()) return true;
    auto id = args.string("id");
    if (!id) return answer(id.error()), true;
    run_now(call, [&]() -> CommandReply {
      commands::cancel_download(*state, *id);
      return kNull;
    });
  } else if (name == "delete_language") {
    auto code = args.string("code");
    // The whole Result is captured, error included, so a missing state is reported ahead of a bad
    // argument.
    run_async(call, [state, name, code = std::move(code)]() -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      if (!code) return std::unexpected(code.error().message);
      return from(commands::delete_language(*state, *code));
    });
  } else if (name == "start_recording") {
    // Read on the calling thread (the arguments are gone once it returns); the errors
    // are answered from the task, in the order the task would meet them.
    auto live = args.boolean("live");
    // Once one argument fails, the later ones get a placeholder success and are not read. If
    // `live` is bad, `meeting` becomes false, `source` empty and `target" "`, so the loop in the
    // body finds just the error of `live`.
    auto meeting = live ? args.boolean("meeting") : Result<bool>(false);
    auto source = live && meeting ? args.optional_string("from")
                                  : Result<std::optional<std::string>>(std::nullopt);
    auto target = live && meeting && source ? args.string("to") : Result<std::string>("");
    run_async(call, [svcp, app, state, dictation, name, live, meeting, source = std::move(source),
                     target = std::move(target)]() mutable -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      for (const Error *e : {live ? nullptr : &live.error(), meeting ? nullptr : &meeting.error(),
                             source ? nullptr : &source.error(), target ? nullptr : &target.error()})
        if (e) return std::unexpected(e->message);
      // Past the loop all four Results hold values. The dictation pointer may be null, which
      // begin_recording takes as no dictation running.
      return from(commands::begin_recording(*svcp, app, *state, dictation.get(), *live, *meeting,
                                            std::move(*source), std::move(*target)));
    });
  } else if (name == "stop_recording") {
    run_async(call, [state, name]() -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      commands::stop_recording(*state);
      return kNull;
    });
  } else if (name == "translate_text") {
    auto text = args.string("text");
    // The same chain as in start_recording: the first bad argument is the one reported.
    auto source = text ? args.string("from") : Result<std::string>("");
    auto target = text && source ? args.string("to") : Result<std::string>("");
    run_async(call, [state, name, text = std::move(text), source = std::move(source),
                     target = std::move(target)]() mutable -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      for (const Error *e : {text ? nullptr : &text.error(), source ? nullptr : &source.error(),
                             target ? nullptr : &target.error()})
        if (e) return std::unexpected(e->message);
      return from(commands::translate_text(*state, std::move(*text), std::move(*source),
                                           std::move(*target)));
    });
  } else if (name == "transcribe_file") {
    if (!need_state()) return true;
    auto path = args.string("path");
    if (!path) return answer(path.error()), true;
    auto source = args.optional_string("from");
    if (!source) return answer(source.error()), true;
    auto target = args.string("to");
    if (!target) return answer(target.error()), true;
    // Runs on the calling thread because transcribe_file starts its own thread: the reply tells
    // that the work has started, not that it is done.
    run_now(call, [&]() -> CommandReply {
      return from(commands::transcribe_file(svc, app, *state, std::move(*path), std::move(*source),
                                            std::move(*target)));
    });
  } else if (name == "speak") {
    auto text = args.string("text");
    auto language = text ? args.string("language") : Result<std::string>("");
    run_async(call, [svcp, state, name, text = std::move(text),
                     language = std::move(language)]() mutable -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      if (!text) return std::unexpected(text.error().message);
      if (!language) return std::unexpected(language.error().message);
      if (!svcp->speak) return unavailable(name);
      auto spoken = svcp->speak(*state, std::move(*text), std::move(*language));
      if (!spoken) return std::unexpected(spoken.error().message);
      // The outer value is the success and the inner one an optional warning: a warning goes back
      // as a JSON string, none as null.
      return *spoken ? json_string(**spoken) : kNull;
    });
  } else if (name == "stop_speaking") {
    run_async(call, [svcp, state, name]() -> CommandReply {
      if (!state) return std::unexpected(state_missing(name));
      // Without this service the command still succeeds with null, unlike `speak`.
      if (svcp->stop_speech) svcp->stop_speech(*state);
      return kNull;
    });
  } else if (name == "reveal_file") {
    auto path = args.string("path");
    if (!path) return answer(path.error()), true;
    run_now(call, [&] { return from(commands::reveal_file(*path)); });
  } else if (name == "get_dictation") {
    if (!need_dictation()) return true;
    // The string is already JSON and converts directly to a successful reply.
    run_now(call, [&]() -> CommandReply { return commands::get_dictation(svc, *dictation); });
  } else if (name == "set_dictation") {
    if (!need_dictation()) return true;
    auto enabled = args.boolean("enabled");
    if (!enabled) return answer(enabled.error()), true;
    // Both arguments are read before the body runs, so a bad mode leaves the settings unchanged.
    // The key here is "defaultMode", in set_dictation_mode it is "mode".
    auto mode = parse_dictation_mode(call.args, name, "defaultMode");
    if (!mode) return answer(mode.error()), true;
    run_now(call, [&] { return from(commands::set_dictation(svc, app, *dictation, *enabled, *mode)); });
  } else if (name == "set_dictation_mode") {
    if (!need_dictation()) return true;
    auto mode = parse_dictation_mode(call.args, name, "mode");
    if (!mode) return answer(mode.error()), true;
    run_now(call, [&]() -> CommandReply {
      commands::set_dictation_mode(*dictation, *mode);
      return kNull;
    });
  } else if (name == "set_target_language") {
    if (!need_dictation()) return true;
    auto code = args.string("code");
    if (!code) return answer(code.error()), true;
    run_now(call, [&] { return from(commands::set_target_language(*dictation, *code)); });
  } else if (name == "open_accessibility_settings") {
    // Replies with a fixed text and needs neither record.
    run_now(call, [] { return CommandReply(json_string(commands::ACCESSIBILITY_EXPLANATION)); });
  } else {
    // The reply handle is still unused here, so `dispatch` can answer with it.
    return false;
  }
  return true;
}

void Dispatcher::dispatch(Invocation call) {
  if (!invoke_handler(call)) call.reply(std::unexpected("Command " + call.command + " not found"));
}

void Dispatcher::dispatch_text(std::string command, std::string_view args_json, ReplyHandle reply) {
  // The final false turns exceptions off: bad text, an empty one included, gives a discarded value
  // instead.
  auto value = nlohmann::json::parse(args_json.begin(), args_json.end(), nullptr, false);
  if (value.is_discarded()) {
    // An unknown name outranks bad arguments: with the text "{", `foo` is answered "Command foo
    // not found", while `speak` gets the invalid args message.
    bool known = false;
    for (auto n : command_names()) known = known || n == command;
    if (!known) {
      reply(std::unexpected("Command " + command + " not found"));
      return;
    }
    reply(std::unexpected("invalid args for command `" + command + "`: the arguments are not JSON"));
    return;
  }
  dispatch(Invocation{std::move(command), CommandArgs::from_json(std::move(value)), std::move(reply)});
}

}  // namespace brenvik
