// The command dispatcher on random command names and JSON argument bytes: every call is
// answered once, and nothing crashes.
//
// Input: the first byte picks a command (values below 16) or says that a name follows,
// up to a zero byte; the rest is the argument text. reveal_file is left out: on a path
// that exists it starts the desktop's file manager.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "shell/dispatch.h"
#include "shell/settings_file.h"

namespace {

using namespace brenvik;

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

Dispatcher &dispatcher() {
  static Dispatcher *d = [] {
    char pattern[] = "/tmp/fuzz_dispatch_XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    auto app = std::make_shared<Application>(std::make_shared<NoEvents>());
    auto models = dir / "models";
    app->manage(std::make_shared<AppState>(*start_speech_worker(models / "speech"),
                                           *start_translate_worker(models / "packs"), models));
    app->manage(std::make_shared<Dictation>(dir / "settings.json", Settings{}));
    CommandServices services;
    services.install_download = [](AppHandle app, std::string id, CancelFlag flag) {
      if (auto a = application_of(app))
        if (auto st = a->app_state()) st->remove_download(id, flag);
    };
    return new Dispatcher(app, std::move(services));
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::string name;
  uint8_t pick = data[0];
  input.remove_prefix(1);
  if (pick < 16) {
    name = command_names()[pick];
  } else {
    auto end = input.find('\0');
    name = std::string(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  if (name == "reveal_file") return 0;
  std::promise<void> answered;
  int replies = 0;
  dispatcher().dispatch_text(name, input, [&](CommandReply) {
    if (++replies == 1) answered.set_value();
  });
  answered.get_future().wait();
  if (replies != 1) std::abort();
  return 0;
}
