// The program's way out, on the rig's display, with a scripted speech engine: the real
// dispatcher, translation worker, meeting file, main loop and quit. The quit tests start
// it, let it record and end it (a signal, its window closed, its display lost).
//
//   quit_program FOLDER meeting   a meeting hears a sentence and a few words more, while
//                                 the translation worker is busy until the end; "ready"
//                                 once they are on screen
//   quit_program FOLDER start     a live recording on the real microphone (PULSE_SERVER)
//   quit_program FOLDER slow      a meeting of a minute of speech, fed twenty times faster
//                                 than spoken, to a speech worker that takes its time over
//                                 each step: every second spoken is one sentence, "wN."
//                                 for second N; "spoken 40" once 40 s have been fed
//   quit_program FOLDER slow-stopped   the same, stopped at 40 s ("stopped")
//   quit_program FOLDER slow-display   the same, its display connection cut at 40 s
//   quit_program FOLDER stuck     the same speech to a worker that answers three steps and
//                                 then never again ("stuck"); this one holds the program's
//                                 single-instance name and a shortcut, as the program does
//   quit_program FOLDER second    claims the name and the shortcut, says "first copy" when
//                                 both are its own, and ends
//   quit_program FOLDER ramp      a meeting of a minute at 48 kHz in 512-sample chunks, each
//                                 sample showing its position (sample i is
//                                 ((i % 20000) - 10000) / 32768), fed twenty times faster
//                                 than spoken, to a worker far slower than the quit's wait
//                                 ("wN." for second N of its stream); "spoken 40" at 40 s,
//                                 and "fed N" with the samples fed once the feed stops; its
//                                 audio copies go to FOLDER/meeting-audio
//   quit_program FOLDER ramp-stopped   the same, stopped at 40 s ("stopped")
//   quit_program FOLDER ramp-keeps-up  the same to a worker that keeps up
//   quit_program FOLDER ramp-ends      the same to a worker that keeps up, stopped at 40 s
//   quit_program FOLDER ramp-fails     the same to a worker whose third step fails
//   quit_program FOLDER ramp-stuck     the same to a worker that answers one step and then
//                                      never again, for timing the quit's tail
//
// A third argument is the quit's wait in seconds (the program's own is 20 s), a fourth
// the ramp's length in seconds (60). The slow and ramp modes have a main window, "Quit
// program PID". Events go to standard output as "name payload" lines.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "platform/webview/single_instance.h"
#include "shell/app/desktop.h"
#include "shell/app/services.h"
#include "shell/app/startup.h"
#include "shell/application.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

using namespace brenvik;
using testing::word;

namespace {

std::mutex print_mutex;

void print_line(const std::string &line) {
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintedEvents : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event == "level") return;
    std::lock_guard lock(print_mutex);
    std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(), payload.c_str());
    if (event == "transcript" && ++transcripts_ == 2) std::printf("ready\n");
    std::fflush(stdout);
  }
  void emit_to(std::string_view, std::string_view event, std::string payload) override {
    emit(event, std::move(payload));
  }

 private:
  int transcripts_ = 0;
};

constexpr int RATE = 16000;
constexpr int SPOKEN_SECONDS = 60;
constexpr int QUIT_AT_SECOND = 40;

// A speech engine that hears one sentence per second of audio, "wN." for second N, and
// takes a moment per step and more per second in it; with `answered_steps` set it
// answers that many steps and then never again. A step names a second once it has heard
// all of it; the stop names a second heard only in part, as an engine's stop turns its
// tentative last words into final ones, and starts the next stream from the beginning.
struct SlowEngine {
  static inline std::atomic<long> samples_seen{0};
  static inline std::atomic<int> steps{0};
  static inline int answered_steps = -1;
  static inline int failing_step = -1;  // this step fails, when set
  static inline int step_ms = 200, per_second_ms = 100;

  static int write(const std::string &json, char *out, int cap) {
    std::snprintf(out, static_cast<size_t>(cap), "%s", json.c_str());
    return 0;
  }
  static int load(const void *, size_t) { return 0; }
  static int transcribe(const float *, int, const char *, const char *, int, char *out, int cap) {
    return write(R"({"text":"","language":"en"})", out, cap);
  }
  static int process(const float *, int n, const char *, const char *, char *out, int cap) {
    const int step = ++steps;
    if (answered_steps >= 0 && step > answered_steps) {
      print_line("stuck");
      std::promise<void> never;
      never.get_future().wait();
    }
    if (step == failing_step) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms + per_second_ms * n / RATE));
    const long first = samples_seen / RATE;
    samples_seen += n;
    const long last = samples_seen / RATE;
    return write(update(first + 1, last), out, cap);
  }
  static int stop(char *out, int cap) {
    const long heard = samples_seen.exchange(0);
    const long second = heard / RATE + 1;
    return write(heard % RATE ? update(second, second) : update(1, 0), out, cap);
  }
  // Seconds `first` to `last` as committed sentences, each timed within its second.
  static std::string update(long first, long last) {
    std::string text, words;
    for (long second = first; second <= last; ++second) {
      const std::string w = "w" + std::to_string(second) + ".";
      text += (text.empty() ? "" : " ") + w;
      words += (words.empty() ? "" : ",") +
               testing::word(w.c_str(), double(second - 1) + 0.1, double(second - 1) + 0.5);
    }
    return R"({"text":")" + text + R"(","words":[)" + words + R"(],"pending":"","language":"en"})";
  }
  static const char *last_error() { return "the stream broke"; }
  static const EngineApi *api() {
    static const EngineApi table{load, transcribe, process, stop, last_error};
    return &table;
  }
};

// A microphone fed by a thread of the test's own, stopped and joined with the stream.
struct FeederStream : CaptureStream {
  std::atomic<bool> stopped{false};
  std::thread feeder;
  ~FeederStream() override {
    stopped = true;
    feeder.join();
  }
};

constexpr uint32_t RAMP_RATE = 48000;
constexpr size_t RAMP_CHUNK = 512;

// A minute of the ramp at 48 kHz in 512-sample chunks, twenty times faster than spoken,
// until the recording stops; "fed N" then.
MicrophoneOpener fast_ramp(std::function<void()> at_quit_second, int seconds) {
  return [at_quit_second, seconds](ChunkSender sender, AppHandle) -> Result<OpenedMicrophone> {
    auto stream = std::make_unique<FeederStream>();
    stream->feeder =
        std::thread([sender = std::move(sender), at_quit_second, seconds,
                     stopped = &stream->stopped]() mutable {
          const auto begin = std::chrono::steady_clock::now();
          const uint64_t total = uint64_t{RAMP_RATE} * static_cast<uint64_t>(seconds);
          const uint64_t quit_at = uint64_t{RAMP_RATE} * QUIT_AT_SECOND;
          uint64_t fed = 0;
          while (fed < total && !*stopped) {
            std::this_thread::sleep_until(
                begin + std::chrono::microseconds(fed * 1'000'000 / (RAMP_RATE * 20)));
            AudioChunk chunk(RAMP_CHUNK);
            for (size_t i = 0; i < chunk.size(); ++i)
              chunk[i] = static_cast<float>(static_cast<int>((fed + i) % 20000) - 10000) / 32768.0f;
            sender.send(std::move(chunk));
            const bool at_quit = fed < quit_at && fed + RAMP_CHUNK >= quit_at;
            fed += RAMP_CHUNK;
            if (at_quit) {
              print_line("spoken " + std::to_string(QUIT_AT_SECOND));
              if (at_quit_second) at_quit_second();
            }
          }
          print_line("fed " + std::to_string(fed));
          sender.reset();
        });
    return OpenedMicrophone{std::move(stream), RAMP_RATE};
  };
}

// A minute of speech in one-second chunks, twenty times faster than spoken, until the
// recording stops; `at_quit_second` runs once the chunk of that second has gone.
MicrophoneOpener fast_speech(std::function<void()> at_quit_second) {
  return [at_quit_second](ChunkSender sender, AppHandle) -> Result<OpenedMicrophone> {
    auto stream = std::make_unique<FeederStream>();
    stream->feeder = std::thread(
        [sender = std::move(sender), at_quit_second, stopped = &stream->stopped]() mutable {
          for (int second = 1; second <= SPOKEN_SECONDS && !*stopped; ++second) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sender.send(AudioChunk(RATE, 0.25f));
            if (second == QUIT_AT_SECOND) {
              print_line("spoken " + std::to_string(second));
              if (at_quit_second) at_quit_second();
            }
          }
          sender.reset();
        });
    return OpenedMicrophone{std::move(stream), RATE};
  };
}

constexpr std::string_view INSTANCE_ID = "com.qartex.brenviktranslator";
// Not the program's own combination: other tests' programs may hold that one on the
// rig's display meanwhile.
const Shortcut QUIT_TEST_SHORTCUT{
    shortcut_modifier::alt | shortcut_modifier::control | shortcut_modifier::shift, "F12"};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) return 2;
  const std::filesystem::path folder = argv[1];
  const std::string mode = argv[2];
  const auto quit_wait =
      argc >= 4 ? std::chrono::steady_clock::duration(std::chrono::seconds(std::stoi(argv[3])))
                : commands::QUIT_WAIT;
  const int ramp_seconds = argc == 5 ? std::stoi(argv[4]) : SPOKEN_SECONDS;
  std::string why;
  if (!webview::init_gtk(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 3;
  }
  const bool ramp = mode.starts_with("ramp");
  const bool slow = mode.starts_with("slow") || mode == "stuck" || ramp;
  const bool named = mode == "stuck" || mode == "second";
  auto host = webview::Host::create(webview::HostConfig{});
  if (named) {
    const auto instance = webview::claim_instance(INSTANCE_ID, [] {}, &why);
    if (instance != webview::Instance::own || !why.empty()) {
      print_line("not the first copy: " + why);
      return mode == "second" ? 0 : 6;
    }
  }
  auto shortcuts = std::make_shared<X11Shortcuts>();
  if (named) {
    auto grabbed = shortcuts->register_shortcut(QUIT_TEST_SHORTCUT);
    if (!grabbed) {
      print_line("not the first copy: " + grabbed.error().chain());
      return mode == "second" ? 0 : 6;
    }
    if (mode == "second") {
      print_line("first copy");
      return 0;
    }
  }
  if (slow) {
    webview::WindowSpec window;
    window.label = "main";
    // Its own title: the quit programs of other tests share the display.
    window.title = "Quit program " + std::to_string(::getpid());
    window.width = 320;
    window.height = 200;
    if (!host->create_window(window, &why)) return 7;
  }

  auto sink = std::make_shared<PrintedEvents>();
  const EngineApi *engine = slow ? SlowEngine::api() : testing::ScriptedEngine::api();
  if (mode == "stuck") SlowEngine::answered_steps = 3;
  if (mode == "ramp" || mode == "ramp-stopped") SlowEngine::per_second_ms = 300;
  if (mode == "ramp-keeps-up" || mode == "ramp-ends" || mode == "ramp-fails")
    SlowEngine::step_ms = SlowEngine::per_second_ms = 0;
  if (mode == "ramp-fails") SlowEngine::failing_step = 3;
  if (mode == "ramp-stuck") SlowEngine::answered_steps = 1;
  auto speech = start_speech_worker(folder / "speech", engine);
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
  // Set once the dispatcher is made, for a mode that stops the meeting itself.
  auto late_dispatcher = std::make_shared<std::shared_ptr<Dispatcher>>();
  if (mode == "meeting") {
    const std::string tentative = R"("pending":"begin now","language":"en"})";
    testing::ScriptedEngine::stream_answers = {
        R"({"text":"Good morning everyone. Let us","words":[)" + word("Good", 0.2, 0.4) + "," +
            word("morning", 0.4, 0.7) + "," + word("everyone.", 0.7, 1.1) + "," +
            word("Let", 1.3, 1.4) + "," + word("us", 1.4, 1.6) + "]," + tentative,
        R"({"text":"","words":[],)" + tentative};
    // The stop of the stream commits its tentative words, as the engine's does; the first
    // stop is the session's opening one.
    testing::ScriptedEngine::stop_answers = {
        R"({"text":"","words":[],"pending":"","language":"en"})",
        R"({"text":"begin now","words":[)" + word("begin", 1.7, 1.9) + "," + word("now", 1.9, 2.1) +
            R"(],"pending":"","language":"en"})"};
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
  } else if (slow) {
    std::function<void()> at_quit_second;
    if (mode == "slow-stopped" || mode == "ramp-stopped" || mode == "ramp-ends") {
      at_quit_second = [late_dispatcher, sink] {
        webview::run_on_main([late_dispatcher, sink] {
          (*late_dispatcher)->dispatch_text("stop_recording", "{}", [sink](CommandReply reply) {
            sink->emit("stopped", reply ? *reply : "error: " + reply.error());
          });
        });
      };
    } else if (mode == "slow-display") {
      // As a logout that closes the display before any signal comes.
      at_quit_second = [] {
        webview::run_on_main([] {
          Display *display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
          ::shutdown(ConnectionNumber(display), SHUT_RDWR);
        });
      };
    }
    devices.microphone = ramp ? fast_ramp(std::move(at_quit_second), ramp_seconds)
                              : fast_speech(std::move(at_quit_second));
    args = R"({"live":true,"meeting":true,"to":"de"})";
  }
  if (ramp) devices.meeting_audio = folder / "meeting-audio";
  auto services = application_services(nullptr, std::move(devices));
  services.documents_dir = [folder]() -> Result<std::filesystem::path> {
    return folder / "Documents";
  };
  auto dispatcher = std::make_shared<Dispatcher>(app, std::move(services));
  *late_dispatcher = dispatcher;
  // As in the program, commands come once the loop runs, after the signal sources are in.
  webview::run_on_main([dispatcher, args, sink] {
    dispatcher->dispatch_text("start_recording", args, [sink](CommandReply reply) {
      sink->emit("start-reply", reply ? *reply : "error: " + reply.error());
    });
  });
  run_until_quit(*host, *app, [shortcuts] { let_go_at_quit(shortcuts.get()); }, quit_wait);
}
