// brenvik_command: runs commands of the application headless, through the real
// dispatcher and the real pipeline, and prints every event and each reply as JSON lines.
//
//   brenvik_command [--models DIR] [--catalogue FILE] [--timeout SECONDS] COMMAND [ARGS_JSON]
//   brenvik_command [--models DIR] [--catalogue FILE] [--timeout SECONDS] --script FILE
//
// Standard output carries one JSON value per line: {"event":NAME,"payload":PAYLOAD} for
// each event as it arrives (from whichever thread sends it), and {"reply":VALUE} or
// {"error":TEXT} for each reply. Where one command's work goes on after its reply (a
// download, a file transcription), the tool waits for that work's last event. A script
// runs its lines in order in one process: commands, waits for events and pauses. Exit
// status: 0 when every command answered and every wait was met, 1 after an error reply
// or a time-out, 2 for bad usage (a bad script line included).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_text.h"
#include "core/write_signals.h"
#include "pipeline/models/catalogue.h"
#include "platform/allocator/allocator.h"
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
    "       brenvik_command [--models DIR] [--catalogue FILE] [--timeout SECONDS] --script "
    "FILE\n"
    "  Runs COMMAND through the application's dispatcher without windows and prints each\n"
    "  event and the reply as one JSON line on standard output.\n"
    "  --models DIR       the models folder (default: the user's); settings.json and the\n"
    "                     meetings' audio copies (meeting-audio) beside it\n"
    "  --catalogue FILE   a catalogue JSON file in place of the built-in one\n"
    "  --timeout SECONDS  longest wait for a reply and the work after it (default 600)\n"
    "  --script FILE      runs FILE's lines in order in one process (- : standard input):\n"
    "                       COMMAND [ARGS_JSON]   prints the reply, then goes on\n"
    "                       wait EVENT [SECONDS]  until EVENT arrives after the previous\n"
    "                                             line began (default: the --timeout)\n"
    "                       sleep SECONDS         events go on being printed\n"
    "                     blank lines and lines starting with # are skipped; every line\n"
    "                     runs, and the exit status is 1 if any command answered an error\n"
    "                     or any wait ran out\n"
    "  ARGS_JSON          the command's arguments as a JSON object (default {})\n";

struct Options {
  std::optional<fs::path> models;
  std::optional<fs::path> catalogue;
  std::optional<std::string> script;  // a file, or "-" for standard input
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
    if (arg != "--models" && arg != "--catalogue" && arg != "--timeout" && arg != "--script")
      usage_error("unknown option " + arg);
    if (i + 1 >= argc) usage_error(arg + " needs a value");
    std::string value = argv[++i];
    if (arg == "--models") {
      if (value.empty()) usage_error("--models needs a folder");
      options.models = value;
    } else if (arg == "--catalogue") {
      if (value.empty()) usage_error("--catalogue needs a file");
      options.catalogue = value;
    } else if (arg == "--script") {
      if (value.empty()) usage_error("--script needs a file");
      options.script = value;
    } else {
      auto seconds = parse_seconds(value);
      if (!seconds) usage_error("--timeout needs a positive number of seconds, not '" + value + "'");
      options.timeout_seconds = *seconds;
    }
  }
  if (options.script) {
    if (!positional.empty()) usage_error("a script takes no COMMAND");
    return options;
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

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Every line goes out whole under one lock, however many threads send events; once the
// printer is closed nothing more is printed. Each command gets a ticket: a reply that
// comes for a command no longer waited for is dropped.
class LinePrinter : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    print_event(event, std::move(payload_json));
  }
  void emit_to(std::string_view, std::string_view event, std::string payload_json) override {
    print_event(event, std::move(payload_json));
  }

  // A new command, whose work ends with its reply or, with `end`, with the event that
  // `end` recognises after a successful reply. After the `last` command's work (or the
  // time-out), nothing more is printed, however soon the process ends.
  uint64_t begin_command(EndEvent end, bool last) {
    std::lock_guard lock(mutex_);
    ++ticket_;
    end_ = std::move(end);
    last_ = last;
    replied_ = reply_ok_ = ended_ = done_ = false;
    return ticket_;
  }

  void reply(uint64_t ticket, CommandReply reply) {
    std::lock_guard lock(mutex_);
    if (ticket != ticket_ || replied_ || closed_) return;
    replied_ = true;
    reply_ok_ = reply.has_value();
    if (reply)
      write_locked("{\"reply\":" + as_json_value(std::move(*reply)) + "}");
    else
      write_locked("{\"error\":" + json_string(to_valid_utf8(reply.error())) + "}");
    done_when_complete_locked();
  }

  // Waits until the command's work is complete: true after a successful reply. The
  // time-out line is printed when the deadline comes first.
  bool await_command(Clock::time_point deadline, double timeout_seconds) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return done_ || closed_; })) {
      const std::string what = replied_ ? "the end of the command's work" : "the reply";
      write_error_locked("timed out after " + seconds_text(timeout_seconds) + " s waiting for " +
                         what);
      ++ticket_;  // its reply, should it still come, is not printed
      closed_ = closed_ || last_;
      return false;
    }
    return reply_ok_;
  }

  // How many events have been printed so far.
  uint64_t events_printed() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits for an event named `name` beyond the first `after` printed; prints the
  // time-out line when the deadline comes first.
  bool await_event(const std::string &name, uint64_t after, Clock::time_point deadline,
                   double timeout_seconds) {
    std::unique_lock lock(mutex_);
    const auto seen = [&] {
      const auto it = last_event_.find(name);
      return it != last_event_.end() && it->second > after;
    };
    if (!changed_.wait_until(lock, deadline, seen)) {
      write_error_locked("timed out after " + seconds_text(timeout_seconds) +
                         " s waiting for the event " + name);
      return false;
    }
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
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
    last_event_[std::string(event)] = ++events_;
    if (end_ && !ended_ && end_(event, payload)) {
      ended_ = true;
      done_when_complete_locked();
    }
    changed_.notify_all();
  }

  // The work is complete once the reply is in and, after a successful one, the end
  // event has been printed.
  void done_when_complete_locked() {
    if (replied_ && (!reply_ok_ || !end_ || ended_)) {
      done_ = true;
      closed_ = closed_ || last_;
      changed_.notify_all();
    }
  }

  void write_error_locked(const std::string &text) {
    write_locked("{\"error\":" + json_string(text) + "}");
  }

  void write_locked(std::string line) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t ticket_ = 0;
  EndEvent end_;
  bool last_ = false;
  bool replied_ = false;
  bool reply_ok_ = false;
  bool ended_ = false;
  bool done_ = false;
  bool closed_ = false;
  uint64_t events_ = 0;
  std::map<std::string, uint64_t, std::less<>> last_event_;  // name -> its last number
};

// One line of a script.
struct ScriptLine {
  enum class Kind { command, wait, sleep } kind = Kind::command;
  std::string name;               // the command, or the awaited event
  std::string args = "{}";        // a command's arguments
  std::optional<double> seconds;  // a wait's own deadline, a sleep's length
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> blank_separated(std::string_view s) {
  std::vector<std::string> words;
  while (!(s = trim_blanks(s)).empty()) {
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    words.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return words;
}

// The whole script, checked before anything runs: a bad line is a usage error that
// names it, and no line of the script has run by then.
std::vector<ScriptLine> parse_script(const std::string &text) {
  std::vector<ScriptLine> lines;
  std::istringstream in(text);
  size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string_view line = trim_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto bad = [&](const std::string &why) {
      usage_error("script line " + std::to_string(number) + ": " + why);
    };
    ScriptLine parsed;
    size_t name_end = 0;
    while (name_end < line.size() && !is_blank(line[name_end])) ++name_end;
    parsed.name = std::string(line.substr(0, name_end));
    const std::string_view rest = trim_blanks(line.substr(name_end));
    if (parsed.name == "wait" || parsed.name == "sleep") {
      const auto words = blank_separated(rest);
      const bool wait = parsed.name == "wait";
      parsed.kind = wait ? ScriptLine::Kind::wait : ScriptLine::Kind::sleep;
      const size_t seconds_at = wait ? 1 : 0;
      if (wait && words.empty()) bad("wait needs an event name");
      if (words.size() > seconds_at + 1) bad("too many words for " + parsed.name);
      if (words.size() == seconds_at + 1) {
        parsed.seconds = parse_seconds(words[seconds_at]);
        if (!parsed.seconds)
          bad(parsed.name + " needs a positive number of seconds, not '" + words[seconds_at] + "'");
      } else if (!wait) {
        bad("sleep needs a number of seconds");
      }
      if (wait) parsed.name = words[0];
    } else if (!rest.empty()) {
      parsed.args = std::string(rest);
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// All of `in`; a start-up error saying `failure` when it cannot be read.
std::string read_all(std::istream &in, const std::string &failure) {
  if (!in) startup_error(failure);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) startup_error(failure);
  return text;
}

std::string read_file_text(const fs::path &path, const std::string &failure) {
  std::ifstream in(path, std::ios::binary);
  return read_all(in, failure);
}

std::string read_script(const std::string &file) {
  if (file == "-") return read_all(std::cin, "couldn't read the script from standard input");
  return read_file_text(file, "couldn't read the script " + file);
}

// Sends one command and waits for its work (see `LinePrinter::begin_command`); true
// after a successful reply.
bool run_command(Dispatcher &dispatcher, const std::shared_ptr<LinePrinter> &printer,
                 const std::string &command, const std::string &args, EndEvent end, bool last,
                 double timeout_seconds) {
  const auto deadline = deadline_after(timeout_seconds);
  const uint64_t ticket = printer->begin_command(std::move(end), last);
  dispatcher.dispatch_text(command, args, [printer, ticket](CommandReply reply) {
    printer->reply(ticket, std::move(reply));
  });
  return printer->await_command(deadline, timeout_seconds);
}

// Runs every line in order; the exit status.
int run_script(const std::vector<ScriptLine> &lines, Dispatcher &dispatcher,
               const std::shared_ptr<LinePrinter> &printer, double timeout_seconds) {
  int status = 0;
  // A wait on the first line counts every event since the start.
  uint64_t line_began = 0;
  for (const ScriptLine &line : lines) {
    const uint64_t previous_began = line_began;
    line_began = printer->events_printed();
    switch (line.kind) {
      case ScriptLine::Kind::command:
        if (!run_command(dispatcher, printer, line.name, line.args, nullptr, false, timeout_seconds))
          status = 1;
        break;
      case ScriptLine::Kind::wait: {
        const double seconds = line.seconds.value_or(timeout_seconds);
        if (!printer->await_event(line.name, previous_began, deadline_after(seconds), seconds))
          status = 1;
        break;
      }
      case ScriptLine::Kind::sleep:
        std::this_thread::sleep_for(std::chrono::duration<double>(*line.seconds));
        break;
    }
  }
  return status;
}

Catalogue read_catalogue_file(const fs::path &path) {
  const std::string text = read_file_text(path, "couldn't read the catalogue " + path.string());
  auto parsed = parse_catalogue(text, /*allow_loopback_http=*/true);
  if (!parsed) startup_error("invalid catalogue " + path.string() + ": " + parsed.error().chain());
  return std::move(*parsed);
}

}  // namespace

int main(int argc, char **argv) {
  // As in the application: before the first thread, each keeps the arena it is given.
  set_up_allocator();
  // As in the application: a file-size limit or a child gone away fails the write, and
  // the command answers with that error instead of ending without a word.
  ignore_write_signals();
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

  // The script is read and checked whole before anything starts.
  std::optional<std::vector<ScriptLine>> script;
  if (options.script) script = parse_script(read_script(*options.script));

  auto printer = std::make_shared<LinePrinter>();
  auto app = std::make_shared<Application>(printer);
  // Translation runs in the embedded interpreter, started once before the workers; a
  // failure surfaces with the first translation, as in the application.
  (void)start_python_runtime();
  auto ready = setup_state(*app, models, settings);
  if (!ready) startup_error(ready.error().chain());

  // A meeting's audio copies, as its settings, go beside the models folder.
  SessionDevices devices;
  devices.meeting_audio = meeting_audio_dir(models.parent_path());
  Dispatcher dispatcher(app, application_services(nullptr, std::move(devices)));
  int status = 0;
  if (script) {
    status = run_script(*script, dispatcher, printer, options.timeout_seconds);
  } else {
    status = run_command(dispatcher, printer, options.command, options.args,
                         end_event_for(options.command, options.args), true, options.timeout_seconds)
                 ? 0
                 : 1;
  }
  printer->close();
  // The workers and any download or session thread are detached and may still be inside
  // a job: leave without running destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
