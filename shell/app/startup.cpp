#include "shell/app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/write_signals.h"
#include "pipeline/tts/speech_output.h"
#include "pipeline/workers/worker.h"
#include "platform/python/python_runtime.h"
#include "platform/webview/leaving.h"
#include "platform/webview/single_instance.h"
#include "shell/app/app_context.h"
#include "shell/app/desktop.h"
#include "shell/app/embedded_files.h"
#include "shell/app/services.h"
#include "shell/app/setup.h"
#include "shell/commands.h"

namespace brenvik {

namespace {

[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  ::_exit(101);
}

// The records, workers and windows live until the process ends: the exit skips every
// destructor (a detached worker may still be running).
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void *build_context_thread(void *out) {
  name_this_thread("app-context");
  *static_cast<AppContext *>(out) = build_app_context();
  return nullptr;
}

AppContext build_context_on_big_stack() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &context);
  pthread_attr_destroy(&attr);
  if (err != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  return context;
}

class HostSink : public EventSink {
 public:
  explicit HostSink(std::shared_ptr<webview::Host> host) : host_(std::move(host)) {}
  void emit(std::string_view event, std::string payload) override { host_->emit(event, std::move(payload)); }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    host_->emit_to(label, event, std::move(payload));
  }

 private:
  std::shared_ptr<webview::Host> host_;
};

webview::AssetSource embedded_assets() {
  return [](std::string_view path) -> std::optional<webview::Asset> {
    auto bytes = embedded_file(path);
    if (!bytes) return std::nullopt;
    return webview::Asset{std::move(*bytes), webview::mime_type_for(path)};
  };
}

}  // namespace

webview::CommandSink command_sink_for(std::shared_ptr<Dispatcher> dispatcher) {
  return [dispatcher](const std::string &, std::string command, std::optional<std::string> args,
                      webview::BridgeReply reply) {
    auto answer = std::make_shared<webview::BridgeReply>(std::move(reply));
    ReplyHandle handle = [answer](CommandReply r) {
      if (r)
        (*answer)(true, std::move(*r));
      else
        (*answer)(false, std::move(r.error()));
    };
    if (!args) {
      dispatcher->dispatch(Invocation{std::move(command), CommandArgs::bytes(), std::move(handle)});
      return;
    }
    dispatcher->dispatch_text(std::move(command), *args, std::move(handle));
  };
}

Result<DictationContext> dictation_context(Application &app, std::shared_ptr<WindowOps> windows) {
  auto state = app.app_state();
  if (!state || !app.dictation()) return fail("the state records are not registered");
  DictationContext context;
  context.app = app.handle();
  context.speech_jobs = state->speech_jobs;
  context.translate_jobs = [jobs = state->translate_jobs](std::string text, std::string from,
                                                          std::string to) {
    return send_translation_request(jobs, std::move(text), std::move(from), std::move(to));
  };
  context.microphone = state->microphone;
  context.stop_speech = [state] { stop_speech(state->speech_output); };
  // Each press gives it the moment it was pressed, from which the widget's level counts.
  context.open_microphone = open_dictation_microphone;
  context.windows = std::move(windows);
  context.desktop = std::make_shared<X11Desktop>();
  return context;
}

Result<std::shared_ptr<DictationControl>> start_dictation(Application &app,
                                                          std::shared_ptr<WindowOps> windows) {
  auto context = dictation_context(app, std::move(windows));
  if (!context) return std::unexpected(context.error());
  auto control = DictationControl::start(app.dictation(), std::move(*context));
  if (!control) return std::unexpected(control.error());
  return std::shared_ptr<DictationControl>(std::move(*control));
}

void run_app() {
  // A child that has exited (the system voice) or a file-size limit makes a write fail
  // with EPIPE or EFBIG, not end us.
  ignore_write_signals();

  AppContext context = build_context_on_big_stack();

  std::string why;
  if (!webview::init_gtk(&why, context.package_name)) die("error while running the app: " + why);
  // One copy per session: a second start brings the first one's main window forward and
  // ends before it opens anything of its own.
  auto running = std::make_shared<std::weak_ptr<webview::Host>>();
  std::string unshared;
  const auto instance = webview::claim_instance(
      context.identifier,
      [running, label = context.main_window.label] {
        if (auto host = running->lock()) host->present(label);
      },
      &unshared);
  if (instance == webview::Instance::elsewhere) leave(0);
  if (instance == webview::Instance::unanswered) {
    std::fprintf(stderr, "%s is already running but not answering.\n",
                 context.product_name.c_str());
    leave(1);
  }
  if (!unshared.empty())
    std::fprintf(stderr, "start-up: %s; this copy runs on its own\n", unshared.c_str());
  webview::HostConfig config;
  config.content_security_policy = context.content_security_policy;
  config.assets = embedded_assets();
  config.icon_rgba = context.icon.rgba;
  config.icon_size = static_cast<int>(context.icon.width);
  config.framework_commands = context.window_permissions;
  config.latest_state_events = context.latest_state_events;
  auto host = webview::Host::create(std::move(config));
  *running = host;
  if (!host->create_window(context.main_window, &why)) die("error while running the app: " + why);

  auto windows = std::make_shared<HostWindows>(host);
  auto app = std::make_shared<Application>(std::make_shared<HostSink>(host), windows);
  auto shortcuts = std::make_shared<X11Shortcuts>();
  auto dispatcher = std::make_shared<Dispatcher>(app, application_services(shortcuts));

  // Translation runs in the embedded interpreter, which starts once, before the workers;
  // a failure is kept and shown with the first translation.
  (void)start_python_runtime();

  // What the start-up finds for the main window waits until its page listens.
  auto main_events = std::make_shared<HeldEvents>(app->handle(), context.main_window.label);

  // Set-up runs once the loop is ready; commands wait for it.
  webview::run_on_main([host, app, dispatcher, windows, shortcuts, main_events] {
    auto ready = setup_app(*host, *app, dispatcher->services(), main_events);
    if (!ready) die("error while running the app: error encountered during setup hook: " + ready.error().chain());
    auto control = start_dictation(*app, windows);
    if (!control) die("error while running the app: error encountered during setup hook: " + control.error().chain());
    shortcuts->deliver_to(std::move(*control));
    // The main page asks for the status once it has subscribed to every event.
    host->set_command_sink(releasing_at_first_status(main_events, command_sink_for(dispatcher)));
  });
  run_until_quit(*host, *app, [shortcuts] { let_go_at_quit(shortcuts.get()); });
}

void let_go_at_quit(ShortcutFacility *shortcuts) {
  // The keys first: a start that finds the name free goes on to take them.
  if (shortcuts) shortcuts->unregister_all();
  webview::release_instance();
}

void run_until_quit(webview::Host &host, Application &app, std::function<void()> let_go,
                    std::chrono::steady_clock::duration wait) {
  // A logout, a shutdown or Ctrl+C in a terminal leaves as closing the main window does;
  // so does a display that went away first.
  webview::quit_on_termination_signals(host);
  webview::quit_on_display_loss(host);
  const int status = host.run();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Nothing below posts to the main loop: it has ended. The user sees the program go at
  // once, and a new start runs as a first copy beside the rest of the quit.
  webview::hide_every_window();
  if (let_go) let_go();
  // The process ends without waiting for the workers, but not before each meeting has
  // worked through what it heard (up to the deadline); then every meeting not finished
  // writes the words its file does not hold yet, and the audio they do not cover.
  if (auto state = app.app_state()) {
    commands::finish_meetings_at_quit(state, deadline);
    commands::save_meetings_at_quit(*state, deadline);
  }
  leave(status);
}

}  // namespace brenvik
