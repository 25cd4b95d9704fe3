// The program's way out, on the rig's display, with a scripted speech engine: the real
// dispatcher, translation worker, meeting file, main loop and quit. The quit tests start
// it, let it record and send it a signal.
//
//   quit_program FOLDER meeting   a meeting hears a sentence and a few words more, while
//                                 the translation worker is busy; "ready" once they are on
//                                 screen
//   quit_program FOLDER start     a live recording on the real microphone (PULSE_SERVER)
//
// Events go to standard output as "name payload" lines.
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "shell/app/services.h"
#include "shell/app/startup.h"
#include "shell/application.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/temp_dir.h"

using namespace brenvik;
using testing::word;

namespace {

class PrintedEvents : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event == "level") return;
    std::lock_guard lock(mutex_);
    std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(), payload.c_str());
    if (event == "transcript" && ++transcripts_ == 2) std::printf("ready\n");
    std::fflush(stdout);
  }
  void emit_to(std::string_view, std::string_view event, std::string payload) override {
    emit(event, std::move(payload));
  }

 private:
  std::mutex mutex_;
  int transcripts_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const std::filesystem::path folder = argv[1];
  const std::string mode = argv[2];
  std::string why;
  if (!webview::init_gtk(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 3;
  }
  auto host = webview::Host::create(webview::HostConfig{});

  auto sink = std::make_shared<PrintedEvents>();
  auto speech = start_speech_worker(folder / "speech", testing::ScriptedEngine::api());
  auto translate = start_translate_worker(folder / "packs");
  if (!speech || !translate) return 4;
  testing::write_file(folder / "brenvik.qelt", "scripted");
  auto loader = std::make_shared<testing::RecordingSink>();
  queue_model_load(loader, *speech, folder / "brenvik.qelt");
  if (!loader->wait_for("status-changed")) return 5;

  auto app = std::make_shared<Application>(sink);
  app->manage(std::make_shared<AppState>(*speech, *translate, folder));
  app->manage(std::make_shared<Dictation>(folder / "settings.json", Settings{}));

  SessionDevices devices;
  devices.keep_awake = nullptr;
  std::string args = R"({"live":true,"meeting":false,"to":"de"})";
  if (mode == "meeting") {
    const std::string tentative = R"("pending":"begin now","language":"en"})";
    testing::ScriptedEngine::stream_answers = {
        R"({"text":"Good morning everyone. Let us","words":[)" + word("Good", 0.2, 0.4) + "," +
            word("morning", 0.4, 0.7) + "," + word("everyone.", 0.7, 1.1) + "," +
            word("Let", 1.3, 1.4) + "," + word("us", 1.4, 1.6) + "]," + tentative,
        R"({"text":"","words":[],)" + tentative};
    testing::ScriptedMicrophone room;
    room.chunks = testing::constant_chunks(2, 16000);
    testing::keep_up_with_the_engine(room);
    devices.microphone = room.opener();
    args = R"({"live":true,"meeting":true,"to":"de"})";
    // Busy with something else until the end: the flushed sentence waits behind it.
    translate->send([](TranslateWorkerState &) {
      std::promise<void> never;
      never.get_future().wait();
    });
  }
  auto services = application_services(nullptr, std::move(devices));
  services.documents_dir = [folder]() -> Result<std::filesystem::path> {
    return folder / "Documents";
  };
  auto dispatcher = std::make_shared<Dispatcher>(app, std::move(services));
  // As in the program, commands come once the loop runs, after the signal sources are in.
  webview::run_on_main([dispatcher, args, sink] {
    dispatcher->dispatch_text("start_recording", args, [sink](CommandReply reply) {
      sink->emit("start-reply", reply ? *reply : "error: " + reply.error());
    });
  });
  run_until_quit(*host, *app);
}
