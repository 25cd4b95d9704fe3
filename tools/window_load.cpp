// window_load: what the windows cost while the program works. Started by
// tools/measure_window.py inside the test rig; see there for the whole run.
//
//   window_load --make-models DIR
//       writes a models folder with random weights: the Brenvik checkpoint at its real size,
//       a Whisper base-shaped Arabic model and empty ar<->en packs (enough for Arabic to
//       count as installed; a translation then fails with its error).
//   window_load --x-server PID --wav FILE [--hold-seconds S] [--file-only] [--states LIST]
//       runs the application as the program does (both windows, the real dispatcher, the
//       microphone, the dictation shortcuts) with its data folder under $XDG_DATA_HOME,
//       drives each state through the page and prints, per state, the processors' share
//       that the web process and the X server took (from /proc/PID/stat), as JSON lines;
//       with --file-only, the rest and Open WAV… only; with --states (a comma-separated
//       list of rest, file, live, hold, meeting, dictation), those states only; with
//       --file-repeats N, N Open WAV… in a row in this one process, each followed by the
//       resident memory of the program and of its web process.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <ranges>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/python/python_runtime.h"
#include "platform/webview/webview.h"
#include "shell/app/app_context.h"
#include "shell/app/desktop.h"
#include "shell/app/embedded_files.h"
#include "shell/app/services.h"
#include "shell/app/setup.h"
#include "shell/app/startup.h"
#include "tests/pipeline/support/whisper_model.h"
#include "tests/support/speech_checkpoint.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Missing parent folders are created first, so a nested path such as speech/ar.bin works in an
// empty folder. The stream is a temporary: it closes at the end of its statement, so the data has
// left the stream's buffer by the time the function returns.
void write_bytes(const std::filesystem::path &path, const std::string &bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int make_models(const std::filesystem::path &dir) {
  const auto image = velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  write_bytes(dir / "brenvik.qelt", std::string(image.begin(), image.end()));
  write_bytes(dir / "speech" / "ar.bin", brenvik::testing::make_whisper_model(brenvik::testing::base_whisper_shape()));
  for (const char *pack : {"ar_en", "en_ar"}) std::filesystem::create_directories(dir / "packs" / pack / "model");
  std::printf("models written to %s\n", dir.c_str());
  return 0;
}

// ---- processor ticks ------------------------------------------------------------------

// utime + stime of a process (all its threads), or -1 once it is gone.
long ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of /proc/PID/stat is the process name in parentheses, and the name may itself
  // hold spaces or a closing parenthesis. Searching from the end finds the one that really closes
  // it. For a process that is gone the text is empty, nothing is found, and the answer is -1.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The count follows the numbering of the fields in the stat file: the first word after the name
  // is field 3 (the state), so utime is 14 and stime 15. Both are in clock ticks and grow for the
  // life of the process.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Cuts the name off as ticks_of does; the parent's pid is then the second word, after the state. A
// process that has ended gives 0, which ends the walk up the tree in web_processes.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// WebKit's web processes among this process's descendants (a sandbox may sit between).
std::vector<pid_t> web_processes() {
  // The parents are collected in one pass before any ancestry is followed, so the walks below read
  // this map and not /proc again. Entries of /proc that are not process numbers turn into 0 and
  // are skipped.
  std::map<pid_t, pid_t> parents;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *e = readdir(proc))
      if (pid_t pid = std::atoi(e->d_name); pid > 0) parents[pid] = parent_of(pid);
    closedir(proc);
  }
  std::vector<pid_t> found;
  for (auto [pid, parent] : parents) {
    bool ours = false;
    // Climbs from parent to parent until it meets this process, pid 1 or below, or a pid missing
    // from the map. With this program as 100, a sandbox as 120 and a web process as 130, the walk
    // goes 120, then 100, and 130 counts as ours.
    for (pid_t p = parent; p > 1 && !ours; p = parents.count(p) ? parents[p] : 0) ours = p == getpid();
    // Linux cuts a process name to 15 characters, so the full name would not match; the text here
    // is exactly those 15.
    if (ours && comm_of(pid).starts_with("WebKitWebProces")) found.push_back(pid);
  }
  return found;
}

// Busy ticks of the processors this process may run on, from /proc/stat: with ours
// subtracted, what other programs took there.
long allowed_processors_busy() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::ifstream in("/proc/stat");
  std::string line;
  long busy = 0;
  while (std::getline(in, line)) {
    // The line starting with "cpu" and a space is the total over the whole machine; only the
    // numbered rows are wanted, since each is checked against the affinity set.
    if (!line.starts_with("cpu") || line[3] == ' ') continue;
    std::istringstream row(line);
    std::string name;
    long user, nice, system, idle, iowait, irq, softirq, steal;
    row >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // The row "cpu3" gives 3, the processor's index in the set. Idle and iowait are read only to
    // reach the later columns and stay out of the sum. The guest columns after steal are not
    // added, because the kernel already counts that time in user and nice.
    if (CPU_ISSET(std::stoi(name.substr(3)), &set)) busy += user + nice + system + irq + softirq + steal;
  }
  return busy;
}

// VmRSS of a process, in KiB (0 once it is gone).
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Running totals in clock ticks, taken at one moment. A single sample says little: report works
// with the difference of two, so both must come from sample().
struct Sample {
  Clock::time_point at;
  long web = 0, x = 0, self = 0, processors = 0;
};

pid_t x_server = 0;

Sample sample() {
  Sample s;
  s.at = Clock::now();
  // Adds up the web processes alive at this moment. The clamp keeps the -1 of a process that ended
  // between the listing and the reading from lowering the sum.
  for (pid_t pid : web_processes()) s.web += std::max(0L, ticks_of(pid));
  s.x = std::max(0L, ticks_of(x_server));
  s.self = ticks_of(getpid());
  s.processors = allowed_processors_busy();
  return s;
}

// One row: each process's share of a processor between two samples.
void report(const std::string &state, const Sample &a, const Sample &b, json extra = json::object()) {
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Ticks divided by ticks per second give processor seconds, and divided by the elapsed time a
  // share of one processor. With 100 ticks per second, 250 ticks over 10 s give 0.25. A process
  // with several busy threads can go above 1.
  const auto share = [&](long t) { return static_cast<double>(t) / hz / seconds; };
  json row = {{"state", state},
              {"seconds", seconds},
              {"web", share(b.web - a.web)},
              {"x", share(b.x - a.x)},
              {"program", share(b.self - a.self)},
              {"others", share((b.processors - a.processors) - (b.web - a.web) - (b.x - a.x) - (b.self - a.self))}};
  // Adds the caller's own fields to the row; a field with the same name as one above would replace
  // it.
  row.update(extra);
  std::printf("%s\n", row.dump().c_str());
  std::fflush(stdout);
}

// ---- the application and its page ----------------------------------------------------

// Events pass to the pages; the driver waits for their names.
class WatchedSink : public brenvik::EventSink {
 public:
  explicit WatchedSink(std::shared_ptr<brenvik::webview::Host> host) : host_(std::move(host)) {}
  // The event is noted before it goes to the page, so a waiting driver can wake before the page
  // has handled it. That is why the states wait for kIdle as well after "session-ended".
  void emit(std::string_view event, std::string payload) override {
    note(event);
    host_->emit(event, std::move(payload));
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    note(event);
    host_->emit_to(label, event, std::move(payload));
  }
  // The time of the next `event` after `since`, waiting up to `deadline`.
  std::optional<Clock::time_point> wait(const std::string &event, Clock::time_point since,
                                        std::chrono::seconds deadline) {
    // Events are kept from the start of the run, so one that came before this call is still found.
    // `since` shuts out those of earlier states, and the oldest match wins. On a timeout the
    // result is empty.
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, deadline, [&] {
      for (auto &[name, at] : seen_)
        if (name == event && at >= since) return found = at, true;
      return false;
    });
    return found;
  }

 private:
  void note(std::string_view event) {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, which keeps the list in order of time even when events
    // come from several threads.
    seen_.emplace_back(std::string(event), Clock::now());
    changed_.notify_all();
  }
  std::shared_ptr<brenvik::webview::Host> host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

std::shared_ptr<brenvik::webview::Host> host;
std::shared_ptr<WatchedSink> events;
// Guards the record of commands: the command sink set in main fills it while the driver thread
// searches it.
std::mutex commands_mutex;
std::vector<std::pair<std::string, Clock::time_point>> commands_seen;
json file_args;
std::atomic<bool> file_refused{false};

// Runs a script in a page and gives its result as JSON text.
std::string js(const std::string &script, const std::string &label = "main") {
  // The script is handed to the main thread and the caller blocks until its answer comes. The
  // blocking is what lets the lambdas hold references to these locals. Call it from the driver
  // thread: the main thread has to stay free to run the page. A failed script gives its text with
  // "!" in front.
  std::promise<std::string> answer;
  auto result = answer.get_future();
  brenvik::webview::run_on_main([&] {
    host->evaluate(label, script, [&answer](bool ok, std::string text) { answer.set_value(ok ? text : "!" + text); });
  });
  return result.get();
}

// Polls every 100 ms. An expression that throws, say because an element does not exist yet,
// answers with a text starting with "!" and so counts as not yet true. The deadline is checked
// between evaluations only.
bool wait_js(const std::string &expression, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (js("!!(" + expression + ")") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Gives the command's standard output, with its trailing newline; the exit status is dropped.
// Empty output is how the callers learn that xdotool found no window.
std::string sh(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

void pause_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Pieces of script, not results: they are joined into larger expressions and evaluated afresh at
// each poll of wait_js.
const std::string kLabel = "document.getElementById('talk-label').textContent";
const std::string kIdle = "!document.getElementById('talk').classList.contains('busy') && "
                          "!document.getElementById('open-file').disabled";

// Setting a select's value from a script fires no event of its own, so the change event is sent by
// hand for the page to notice. Both arguments go into the script between single quotes and must
// contain none.
void choose(const std::string &select, const std::string &value) {
  js("(() => { const s = document.getElementById('" + select + "'); s.value = '" + value +
     "'; s.dispatchEvent(new Event('change')); })()");
}
void pointer(const std::string &kind) {
  js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointer" + kind + "', { button: 0 }))");
}

bool say_failed(const std::string &why) {
  std::fprintf(stderr, "window_load: %s\n", why.c_str());
  return false;
}

// The desktop's file-open dialog (titled "Open"): the path typed into its location field.
bool choose_file(const std::string &path) {
  std::string id;
  // Up to 200 looks, each after 0.1 s, so at least 20 s for the dialog to appear. The trailing
  // newline is trimmed because the id is put in the middle of the next commands.
  for (int i = 0; i < 200 && id.empty(); ++i) {
    pause_for(0.1);
    id = sh("xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  }
  if (id.empty()) return false;
  pause_for(0.3);
  sh("xdotool windowfocus --sync " + id + " key ctrl+l");
  pause_for(0.3);
  sh("xdotool windowfocus --sync " + id + " type --delay 10 '" + path + "'");
  pause_for(0.6);
  // Looks before each press, so that Return is not sent once the dialog has closed. Up to ten
  // presses are made.
  for (int i = 0; i < 10; ++i) {
    if (sh("xdotool search --onlyvisible --name '^Open$' 2>/dev/null").empty()) return true;
    sh("xdotool windowfocus --sync " + id + " key Return");
    pause_for(0.3);
  }
  return false;
}

// Ten seconds of a state that holds by itself.
void measure_window(const std::string &state, double seconds = 10) {
  const Sample a = sample();
  pause_for(seconds);
  report(state, a, sample());
}

std::vector<std::string> only_states;  // empty: all of them
int file_repeats = 1;
bool wanted(const std::string &state) { return only_states.empty() || std::ranges::find(only_states, state) != only_states.end(); }
bool transcribe_file(const std::string &wav);
bool live();
bool hold(double hold_seconds);
bool meeting();
void dictation();

// Runs on the driver thread and takes the wanted states one after another; the first that fails
// ends the run. An unwanted "file" state makes the loop's condition false at once. The memory is
// read after transcribe_file has seen the page idle again, so each row shows what stays after a
// file, not the peak during it.
bool drive(const std::string &wav, double hold_seconds, bool file_only) {
  if (!wait_js("!document.getElementById('main').hidden && !document.getElementById('talk').disabled && "
               "[...document.getElementById('from').options].some((o) => o.value === 'ar')",
               std::chrono::seconds(180)))
    return say_failed("the main view never became ready");
  pause_for(3);
  if (wanted("rest")) measure_window("at rest, window shown");
  for (int n = 1; wanted("file") && n <= file_repeats; ++n) {
    if (!transcribe_file(wav)) return false;
    long web_kb = 0;
    for (pid_t pid : web_processes()) web_kb += resident_kb(pid);
    std::printf("%s\n", json({{"open_wav", n}, {"program_rss_mb", resident_kb(getpid()) / 1024.0},
                              {"web_rss_mb", web_kb / 1024.0}}).dump().c_str());
    std::fflush(stdout);
  }
  if (file_only) return true;
  if (wanted("live") && !live()) return false;
  if (wanted("hold") && !hold(hold_seconds)) return false;
  if (wanted("meeting") && !meeting()) return false;
  if (wanted("dictation")) dictation();
  if (wanted("rest")) {
    pause_for(5);
    measure_window("at rest, after the states");
  }
  return true;
}

// Open WAV… of the Arabic file, as a user does it.
bool transcribe_file(const std::string &wav) {
  choose("from", "ar");
  choose("to", "en");
  choose("mode", "hold");
  // Taken before the click, so that with repeated files the search below cannot pick up the
  // command of an earlier round.
  const auto asked = Clock::now();
  js("document.getElementById('open-file').click()");
  if (!choose_file(wav)) return say_failed("no file-open dialog");
  std::optional<Clock::time_point> started;
  // About 6 s in steps of 10 ms. The lock is released before each pause, or the command sink could
  // not add the entry awaited here.
  for (int i = 0; i < 600 && !started; ++i) {
    {
      std::lock_guard lock(commands_mutex);
      for (auto &[name, at] : commands_seen)
        if (name == "transcribe_file" && at >= asked) started = at;
    }
    if (!started) pause_for(0.01);
  }
  if (!started) return say_failed("the page sent no transcribe_file");
  const Sample file_start = sample();
  Sample file_window_end;
  bool window_taken = false;
  std::optional<Clock::time_point> ended;
  // Waits in slices of one second, so that between them the ten-second sample can be taken and a
  // refusal or the 20-minute limit noticed. An event that falls between two slices is not lost, as
  // each wait searches from `started`.
  while (!(ended = events->wait("session-ended", *started, std::chrono::seconds(1)))) {
    if (!window_taken && Clock::now() - file_start.at >= std::chrono::seconds(10)) {
      file_window_end = sample();
      window_taken = true;
    }
    if (file_refused) return say_failed("transcribe_file was refused");
    if (Clock::now() - *started > std::chrono::minutes(20)) return say_failed("the file's session never ended");
  }
  const Sample file_end = sample();
  // Uses the recorded times of the command and the event, so the polling delays do not count. A
  // file that ends before the ten-second sample is taken gets no row for its first 10 s.
  const double file_seconds = std::chrono::duration<double>(*ended - *started).count();
  report("file transcription (Working…), whole run", file_start, file_end, {{"command_to_ended_s", file_seconds}});
  if (window_taken) report("file transcription (Working…), first 10 s", file_start, file_window_end);
  std::printf("%s\n", json({{"file_args", file_args}}).dump().c_str());
  if (!wait_js(kIdle)) return say_failed("the page stayed busy after the file");
  return true;
}

// A live recording: the dot and the meter move.
bool live() {
  choose("from", "auto");
  choose("mode", "live");
  // A press and release at once starts the recording in this mode, and the same pair stops it
  // below. js waits for each answer, so the two events keep their order.
  pointer("down");
  pointer("up");
  if (!wait_js(kLabel + ".includes('Stop')", std::chrono::seconds(30))) return say_failed("the live recording did not start");
  pause_for(2);
  measure_window("live recording (dot and meter moving)");
  auto stop_at = Clock::now();
  pointer("down");
  pointer("up");
  if (!events->wait("session-ended", stop_at, std::chrono::minutes(5))) return say_failed("the live recording never ended");
  if (!wait_js(kIdle)) return say_failed("the page stayed busy after the live recording");
  return true;
}

// A hold recording: the meter moves under the pointer's hold.
bool hold(double hold_seconds) {
  choose("mode", "hold");
  // No release follows here: the recording lasts as long as the pointer is held, until the "up"
  // further down.
  pointer("down");
  if (!wait_js(kLabel + " === 'Release to translate'", std::chrono::seconds(30))) return say_failed("the hold did not start");
  pause_for(1);
  measure_window("hold recording (meter moving)", hold_seconds);
  auto stop_at = Clock::now();
  pointer("up");
  if (!events->wait("session-ended", stop_at, std::chrono::minutes(5))) return say_failed("the hold never ended");
  if (!wait_js(kIdle)) return say_failed("the page stayed busy after the hold");
  return true;
}

// An Arabic meeting of 30 s: recording, then its Stop to the session's end.
bool meeting() {
  choose("from", "ar");
  choose("mode", "meeting");
  pointer("down");
  pointer("up");
  if (!wait_js(kLabel + ".includes('Stop')", std::chrono::seconds(30))) return say_failed("the meeting did not start");
  const auto meeting_began = Clock::now();
  pause_for(2);
  measure_window("meeting recording");
  // Sleeps to a fixed point and not for a fixed time: the 2 s pause and the measurement are
  // already part of the 30 s, counted from when the Stop label was seen.
  std::this_thread::sleep_until(meeting_began + std::chrono::seconds(30));
  const auto stop_at = Clock::now();
  const Sample stop_sample = sample();
  pointer("down");
  pointer("up");
  auto meeting_ended = events->wait("session-ended", stop_at, std::chrono::minutes(20));
  if (!meeting_ended) return say_failed("the meeting never ended");
  report("meeting, Stop to session-ended (Working…)", stop_sample, sample(),
         {{"stop_to_ended_s", std::chrono::duration<double>(*meeting_ended - stop_at).count()}});
  if (!wait_js(kIdle)) return say_failed("the page stayed busy after the meeting");
  choose("from", "auto");
  choose("mode", "hold");
  return true;
}

// A dictation held on its shortcut: the widget listens.
void dictation() {
  pause_for(1);
  sh("xdotool keydown alt+space");
  bool listening = false;
  for (int i = 0; i < 300 && !listening; ++i) {
    // The answer is JSON text, so a string arrives with its quotes and is compared with them. The
    // phase alone is not enough: the Dictation window must also be visible on the screen.
    listening = js("document.getElementById('pill').dataset.phase", "widget") == "\"listening\"" &&
                sh("xdotool search --onlyvisible --name '^Dictation$' 2>/dev/null").size() > 0;
    if (!listening) pause_for(0.1);
  }
  pause_for(1);
  // A widget that never listened does not fail the run; the row is still printed, under a name
  // that says so.
  measure_window(listening ? "dictation listening (widget)" : "dictation (widget never listened)");
  sh("xdotool keyup space keyup alt");
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string wav;
  double hold_seconds = 10;
  // Taken out first because the loop below reads the arguments as pairs of name and value; a flag
  // without a value would shift the pairs after it.
  bool file_only = std::erase(args, "--file-only") > 0;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--make-models") return make_models(args[i + 1]);
    if (args[i] == "--states")
      for (auto part : std::views::split(std::string_view(args[i + 1]), ','))
        only_states.emplace_back(std::string_view(part));
    if (args[i] == "--x-server") x_server = std::stoi(args[i + 1]);
    else if (args[i] == "--wav") wav = args[i + 1];
    else if (args[i] == "--hold-seconds") hold_seconds = std::stod(args[i + 1]);
    else if (args[i] == "--file-repeats") file_repeats = std::max(1, std::stoi(args[i + 1]));
  }
  if (wav.empty() || x_server <= 0) {
    std::fprintf(stderr, "usage: window_load --make-models DIR | --x-server PID --wav FILE [--hold-seconds S] "
                 "[--file-only] [--states rest,file,live,hold,meeting,dictation] [--file-repeats N]\n");
    return 2;
  }
  using namespace brenvik;
  brenvik::AppContext context = build_app_context();
  std::string why;
  if (!webview::init_gtk(&why, context.package_name)) return say_failed(why), 1;
  webview::HostConfig config;
  config.content_security_policy = context.content_security_policy;
  config.assets = [](std::string_view path) -> std::optional<webview::Asset> {
    auto bytes = embedded_file(path);
    if (!bytes) return std::nullopt;
    return webview::Asset{std::move(*bytes), webview::mime_type_for(path)};
  };
  config.framework_commands = context.window_permissions;
  config.latest_state_events = context.latest_state_events;
  host = webview::Host::create(std::move(config));
  if (!host->create_window(context.main_window, &why)) return say_failed(why), 1;
  auto windows = std::make_shared<HostWindows>(host);
  // The application gets this sink in place of the host, which is how the driver comes to see its
  // events on their way to the pages.
  events = std::make_shared<WatchedSink>(host);
  auto app = std::make_shared<Application>(events, windows);
  auto shortcuts = std::make_shared<X11Shortcuts>();
  auto dispatcher = std::make_shared<Dispatcher>(app, application_services(shortcuts));
  (void)start_python_runtime();
  webview::run_on_main([app, dispatcher, windows, shortcuts] {
    auto ready = setup_app(*host, *app, dispatcher->services());
    // This runs inside a callback, where main cannot return a status, and the driver would go on
    // waiting for a page that never gets ready; so the process ends here with 1.
    if (!ready) say_failed(ready.error().chain()), std::_Exit(1);
    auto control = start_dictation(*app, windows);
    if (!control) say_failed(control.error().chain()), std::_Exit(1);
    shortcuts->deliver_to(std::move(*control));
    auto sink = command_sink_for(dispatcher);
    host->set_command_sink([sink](const std::string &label, std::string command, std::optional<std::string> args_json,
                                  webview::BridgeReply reply) {
      {
        // The command is recorded before it is passed on, so the driver sees it while it is still
        // being worked on. Its name is copied, as the original is moved into the sink below.
        // Arguments that are not valid JSON give a discarded value and no exception.
        std::lock_guard lock(commands_mutex);
        commands_seen.emplace_back(command, Clock::now());
        if (command == "transcribe_file" && args_json) file_args = json::parse(*args_json, nullptr, false);
      }
      // Wraps the page's reply to see failures: the flag is set before the answer goes on, and
      // transcribe_file then stops waiting for a session that was refused.
      reply = [command, reply = std::move(reply)](bool ok, std::string text) mutable {
        if (!ok && command == "transcribe_file") file_refused = true;
        if (!ok) std::fprintf(stderr, "window_load: %s answered: %s\n", command.c_str(), text.c_str());
        reply(ok, std::move(text));
      };
      sink(label, std::move(command), std::move(args_json), std::move(reply));
    });
  });
  std::atomic<int> status{1};
  // The driver needs a thread of its own, since js blocks until the main thread has answered. Its
  // quit ends host->run() below, and the join makes sure that the status is final.
  std::thread driver([&] {
    status = drive(wav, hold_seconds, file_only) ? 0 : 1;
    host->quit(status);
  });
  host->run();
  driver.join();
  // _Exit does not flush the C streams, so without this, output still in the buffer would be lost.
  std::fflush(stdout);
  // The workers may still hold models: the process ends without waiting for them.
  std::_Exit(status);
}
