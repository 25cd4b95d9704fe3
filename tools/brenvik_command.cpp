// brenvik_command: runs one command of the application headless, through the real
// dispatcher and the real pipeline, and prints every event and the reply as JSON lines.
//
//   brenvik_command [--models DIR] [--catalogue FILE] [--timeout SECONDS] COMMAND [ARGS_JSON]
//
// Standard output carries one JSON value per line: {"event":NAME,"payload":PAYLOAD} for
// each event as it arrives (from whichever thread sends it), then {"reply":VALUE} or
// {"error":TEXT}. Where the command's work goes on after its reply (a download, a file
// transcription), the tool waits for that work's last event. Exit status: 0 after a
// reply, 1 after an error reply or a time-out, 2 for bad usage.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_text.h"
#include "pipeline/models/catalogue.h"
#include "platform/python/python_runtime.h"
#include "shell/app/services.h"
#include "shell/app/setup.h"
#include "shell/application.h"
#include "shell/dispatch.h"

namespace fs = std::filesystem;
using namespace brenvik;

namespace {

constexpr std::string_view USAGE =
    "usage: brenvik_command [--models DIR] [--catalogue FILE] [--timeout SECONDS] COMMAND "
    "[ARGS_JSON]\n"
    "  Runs COMMAND through the application's dispatcher without windows and prints each\n"
    "  event and the reply as one JSON line on standard output.\n"
    "  --models DIR       the models folder (default: the user's); settings.json beside it\n"
    "  --catalogue FILE   a catalogue JSON file in place of the built-in one\n"
    "  --timeout SECONDS  longest wait for the reply and the work after it (default 600)\n"
    "  ARGS_JSON          the command's arguments as a JSON object (default {})\n";

struct Options {
  std::optional<fs::path> models;
  std::optional<fs::path> catalogue;
  double timeout_seconds = 600;
  std::string command;
  std::string args = "{}";
};

[[noreturn]] void usage_error(std::string_view why) {
  std::fprintf(stderr, "brenvik_command: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(USAGE.size()), USAGE.data());
  std::fflush(stderr);
  std::_Exit(2);
}

std::optional<double> parse_seconds(const std::string &text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !(value > 0) || value > 1e9)
    return std::nullopt;
  return value;
}

Options parse_options(int argc, char **argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!positional.empty() || arg == "--" || !arg.starts_with("--")) {
      if (arg == "--" && positional.empty()) {
        for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
        break;
      }
      positional.push_back(std::move(arg));
      continue;
    }
    if (arg == "--help") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (arg != "--models" && arg != "--catalogue" && arg != "--timeout")
      usage_error("unknown option " + arg);
    if (i + 1 >= argc) usage_error(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--models") {
      if (value.empty()) usage_error("--models needs a folder");
      options.models = value;
    } else if (arg == "--catalogue") {
      if (value.empty()) usage_error("--catalogue needs a file");
      options.catalogue = value;
    } else {
      auto seconds = parse_seconds(value);
      if (!seconds) usage_error("--timeout needs a positive number of seconds, not '" + value + "'");
      options.timeout_seconds = *seconds;
    }
  }
  if (positional.empty()) usage_error("no command given");
  if (positional.size() > 2) usage_error("too many arguments");
  options.command = positional[0];
  if (positional.size() == 2) options.args = positional[1];
  return options;
}

[[noreturn]] void startup_error(const std::string &why) {
  std::fprintf(stderr, "brenvik_command: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// What must happen after the reply before the tool may end: nothing, or an event that
// this predicate recognises.
using EndEvent = std::function<bool(std::string_view event, const std::string &payload)>;

EndEvent end_event_for(const std::string &command, const std::string &args_json) {
  if (command == "transcribe_file")
    return [](std::string_view event, const std::string &) { return event == "session-ended"; };
  if (command == "download") {
    std::string id;
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_object() && args.contains("id") && args["id"].is_string())
      id = args["id"].get<std::string>();
    return [id](std::string_view event, const std::string &payload) {
      if (event != "download") return false;
      auto value = nlohmann::json::parse(payload, nullptr, false);
      return value.is_object() && value.value("id", std::string()) == id &&
             value.value("finished", false) == true;
    };
  }
  return nullptr;
}

// Every line goes out whole under one lock, however many threads send events; once the
// last line is written nothing more is printed.
class LinePrinter : public EventSink {
 public:
  explicit LinePrinter(EndEvent end) : end_(std::move(end)) {}

  void emit(std::string_view event, std::string payload_json) override {
    print_event(event, std::move(payload_json));
  }
  void emit_to(std::string_view, std::string_view event, std::string payload_json) override {
    print_event(event, std::move(payload_json));
  }

  void reply(CommandReply reply) {
    std::lock_guard lock(mutex_);
    if (replied_ || closed_) return;
    replied_ = true;
    reply_ok_ = reply.has_value();
    if (reply)
      write_locked("{\"reply\":" + as_json_value(std::move(*reply)) + "}");
    else
      write_locked("{\"error\":" + json_string(to_valid_utf8(reply.error())) + "}");
    close_when_done_locked();
  }

  // Waits until the run is complete; prints the time-out line when the deadline comes
  // first. Returns the exit status, with the printer closed.
  int finish(std::chrono::steady_clock::time_point deadline, double timeout_seconds) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return closed_; })) {
      std::ostringstream seconds;
      seconds << timeout_seconds;
      std::string what = replied_ ? "the end of the command's work" : "the reply";
      write_locked("{\"error\":" +
                   json_string("timed out after " + seconds.str() + " s waiting for " + what) + "}");
      closed_ = true;
      return 1;
    }
    return reply_ok_ ? 0 : 1;
  }

 private:
  // The value as JSON text, mended where a sender handed over something that is not.
  static std::string as_json_value(std::string text) {
    text = to_valid_utf8(text);
    if (text.empty()) return "null";
    if (!nlohmann::json::accept(text)) return json_string(text);
    return text;
  }

  void print_event(std::string_view event, std::string payload) {
    std::string line = "{\"event\":" + json_string(to_valid_utf8(event)) +
                       ",\"payload\":" + as_json_value(payload) + "}";
    std::lock_guard lock(mutex_);
    if (closed_) return;
    write_locked(line);
    if (end_ && !ended_ && end_(event, payload)) {
      ended_ = true;
      close_when_done_locked();
    }
  }

  // The run is complete once the reply is in and, after a successful one, the end event
  // has been printed: from then on nothing more goes out, however soon the process ends.
  void close_when_done_locked() {
    if (replied_ && (!reply_ok_ || !end_ || ended_)) {
      closed_ = true;
      changed_.notify_all();
    }
  }

  void write_locked(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  EndEvent end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool replied_ = false;
  bool reply_ok_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

Catalogue read_catalogue_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) startup_error("couldn't read the catalogue " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) startup_error("couldn't read the catalogue " + path.string());
  auto parsed = parse_catalogue(text, /*allow_loopback_http=*/true);
  if (!parsed) startup_error("invalid catalogue " + path.string() + ": " + parsed.error().chain());
  return std::move(*parsed);
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);

  // Before any thread reads it.
  if (options.catalogue) use_catalogue(read_catalogue_file(*options.catalogue));

  fs::path models;
  if (options.models) {
    std::error_code ec;
    models = fs::absolute(*options.models, ec);
    if (ec) startup_error("couldn't resolve the models folder " + options.models->string());
  } else {
    auto data = app_data_dir();
    if (!data) startup_error(data.error().chain());
    models = *data / "models";
  }
  fs::path settings = models.parent_path() / "settings.json";

  auto printer = std::make_shared<LinePrinter>(end_event_for(options.command, options.args));
  auto app = std::make_shared<Application>(printer);
  // Translation runs in the embedded interpreter, started once before the workers; a
  // failure surfaces with the first translation, as in the application.
  (void)start_python_runtime();
  auto ready = setup_state(*app, models, settings);
  if (!ready) startup_error(ready.error().chain());

  Dispatcher dispatcher(app, application_services(nullptr));
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(options.timeout_seconds));
  dispatcher.dispatch_text(options.command, options.args,
                           [printer](CommandReply reply) { printer->reply(std::move(reply)); });
  int status = printer->finish(deadline, options.timeout_seconds);
  // The workers and any download or session thread are detached and may still be inside
  // a job: leave without running destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
