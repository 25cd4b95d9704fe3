/*
 * Sends commands to the shell's dispatcher as text and compares the replies, errors included, with
 * written-out text. A table runs one command per row with no services wired, so it covers argument
 * checks, their order and the defaults. The tests after it hand fake services to the fixture's
 * start(), then send commands one after another and check the reply together with its effect on
 * the downloads, the model files, the recording session or the dictation record. Services have to
 * be filled in before start(), which takes them over; the tests on a lost worker and on missing
 * records build their own application and dispatcher instead.
 */
#include <sys/stat.h>

#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/shell/commands/shell_fixture.h"

namespace brenvik {
namespace {

using testing::shown;

// One row of the table. The fields are bare pointers, so whatever they point to must live as long
// as the test program; string literals do, and so do the file's constants.
struct Case {
  const char *command;
  // Passed on as raw text, and it need not be an object: get_dictation takes no arguments and
  // answers `[1,2]` just as it answers `{}`.
  const char *args;
  const char *reply;  // the value text, or "error: " and the message
};

// Builds the whole get_status reply for the fixture's language list. Only the two model flags and
// the download list vary; German and Arabic are fixed as not installed, so the text fits only
// while neither has its files in the models folder. `downloading` is pasted in as finished JSON:
// passing `["de"]` ends the text with `"downloading":["de"]}`.
std::string status_text(bool installed, bool ready, const std::string &downloading) {
  return std::string("{\"brenvik_installed\":") + (installed ? "true" : "false") +
         ",\"brenvik_ready\":" + (ready ? "true" : "false") +
         ",\"brenvik_size\":100,\"languages\":["
         "{\"code\":\"en\",\"name\":\"English\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"de\",\"name\":\"German\",\"spoken\":true,\"installed\":false,\"size\":30},"
         "{\"code\":\"fr\",\"name\":\"French\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"es\",\"name\":\"Spanish\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"it\",\"name\":\"Italian\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"nl\",\"name\":\"Dutch\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"pl\",\"name\":\"Polish\",\"spoken\":true,\"installed\":true,\"size\":0},"
         "{\"code\":\"ar\",\"name\":\"Arabic\",\"spoken\":true,\"installed\":false,\"size\":120}],"
         "\"downloading\":" + downloading + "}";
}

// Has to stay above kCases, whose rows take its c_str() while the file's constants are
// initialised; that happens in the order of definition, so a later string would not exist yet when
// the rows are built. The accessibility flag is false here because the table wires no service that
// answers for it.
const std::string kDictationDefaults =
    "{\"enabled\":true,\"default_mode\":\"spoken\",\"accessibility\":false,\"shortcut_error\":null,"
    "\"shortcuts\":[\"Alt+Space\",\"Alt+Shift+Space\"]}";

// Written out, not taken from the shell, so a change of the text shows here.
constexpr const char *kAccessibilityAnswer =
    "\"To type into other apps, Brenvik Translator needs an X11 session with the XTEST "
    "extension. Until then, dictated text is copied to the clipboard.\"";

// Every command with good arguments, each missing key, each wrong type, unknown names and
// languages. Services are left unwired, so commands that need them say so after their
// own checks.
const Case kCases[] = {
    // Names are matched exactly.
    {"Get_status", "{}", "error: Command Get_status not found"},
    {"get_status ", "{}", "error: Command get_status  not found"},
    {"", "{}", "error: Command  not found"},
    {"plugin:dialog|open", "{}", "error: Command plugin:dialog|open not found"},

    {"download", "{}", "error: invalid args `id` for command `download`: command download missing required key id"},
    {"download", "{\"id\":5}", "error: invalid args `id` for command `download`: invalid type: integer `5`, expected a string"},
    {"download", "{\"id\":null}", "error: invalid args `id` for command `download`: invalid type: null, expected a string"},
    {"download", "{\"id\":\"en\"}", "error: unknown download 'en'"},
    {"download", "{\"id\":\"EN\"}", "error: unknown download 'EN'"},
    {"download", "{\"id\":\"de \"}", "error: unknown download 'de '"},
    {"download", "{\"id\":\"de\"}", "error: download is not available"},

    {"cancel_download", "{}", "error: invalid args `id` for command `cancel_download`: command cancel_download missing required key id"},
    {"cancel_download", "{\"id\":[1]}", "error: invalid args `id` for command `cancel_download`: invalid type: sequence, expected a string"},
    {"cancel_download", "{\"id\":\"de\"}", "null"},
    {"cancel_download", "{\"id\":\"xx\"}", "null"},

    {"delete_language", "{}", "error: invalid args `code` for command `delete_language`: command delete_language missing required key code"},
    {"delete_language", "{\"code\":true}", "error: invalid args `code` for command `delete_language`: invalid type: boolean `true`, expected a string"},
    {"delete_language", "{\"code\":\"xx\"}", "error: unsupported language 'xx'"},
    {"delete_language", "{\"code\":\"en\"}", "null"},
    {"delete_language", "{\"code\":\"de\"}", "null"},

    {"start_recording", "{\"meeting\":false,\"to\":\"de\"}", "error: invalid args `live` for command `start_recording`: command start_recording missing required key live"},
    {"start_recording", "{\"live\":\"yes\",\"meeting\":false,\"to\":\"de\"}", "error: invalid args `live` for command `start_recording`: invalid type: string \"yes\", expected a boolean"},
    {"start_recording", "{\"live\":true,\"to\":\"de\"}", "error: invalid args `meeting` for command `start_recording`: command start_recording missing required key meeting"},
    {"start_recording", "{\"live\":true,\"meeting\":1.5,\"to\":\"de\"}", "error: invalid args `meeting` for command `start_recording`: invalid type: floating point `1.5`, expected a boolean"},
    {"start_recording", "{\"live\":true,\"meeting\":false,\"from\":7,\"to\":\"de\"}", "error: invalid args `from` for command `start_recording`: invalid type: integer `7`, expected a string"},
    {"start_recording", "{\"live\":true,\"meeting\":false}", "error: invalid args `to` for command `start_recording`: command start_recording missing required key to"},
    {"start_recording", "{\"live\":true,\"meeting\":false,\"to\":\"xx\"}", "error: unsupported language 'xx'"},
    {"start_recording", "{\"live\":true,\"meeting\":false,\"from\":\"auto\",\"to\":\"de\"}", "error: 'auto' can't be spoken, only translated into"},
    {"start_recording", "{\"live\":true,\"meeting\":false,\"from\":\"ar\",\"to\":\"de\"}", "error: Download Arabic in Languages\u2026 to transcribe it."},
    {"start_recording", "{\"live\":false,\"meeting\":false,\"to\":\"de\"}", "error: The Brenvik model isn't ready yet."},
    {"start_recording", "{\"live\":false,\"meeting\":true,\"from\":null,\"to\":\"de\"}", "error: The Brenvik model isn't ready yet."},

    {"stop_recording", "{}", "null"},

    {"translate_text", "{\"from\":\"de\",\"to\":\"en\"}", "error: invalid args `text` for command `translate_text`: command translate_text missing required key text"},
    {"translate_text", "{\"text\":\"hallo\",\"to\":\"en\"}", "error: invalid args `from` for command `translate_text`: command translate_text missing required key from"},
    {"translate_text", "{\"text\":\"hallo\",\"from\":null,\"to\":\"en\"}", "error: invalid args `from` for command `translate_text`: invalid type: null, expected a string"},
    {"translate_text", "{\"text\":\"hallo\",\"from\":\"de\"}", "error: invalid args `to` for command `translate_text`: command translate_text missing required key to"},
    {"translate_text", "{\"text\":{},\"from\":\"de\",\"to\":\"en\"}", "error: invalid args `text` for command `translate_text`: invalid type: map, expected a string"},
    {"translate_text", "{\"text\":\"hallo\",\"from\":\"xx\",\"to\":\"qq\"}", "error: 'xx' can't be spoken, only translated into"},
    {"translate_text", "{\"text\":\"hallo\",\"from\":\"de\",\"to\":\"EN\"}", "error: unsupported language 'EN'"},

    {"transcribe_file", "{\"to\":\"de\"}", "error: invalid args `path` for command `transcribe_file`: command transcribe_file missing required key path"},
    {"transcribe_file", "{\"path\":\"/a.wav\",\"from\":false,\"to\":\"de\"}", "error: invalid args `from` for command `transcribe_file`: invalid type: boolean `false`, expected a string"},
    {"transcribe_file", "{\"path\":\"/a.wav\"}", "error: invalid args `to` for command `transcribe_file`: command transcribe_file missing required key to"},
    {"transcribe_file", "{\"path\":\"/a.wav\",\"to\":\"auto\"}", "error: unsupported language 'auto'"},
    {"transcribe_file", "{\"path\":\"/a.wav\",\"from\":\"pl\",\"to\":\"de\"}", "error: transcribe_file is not available"},

    {"speak", "{\"language\":\"de\"}", "error: invalid args `text` for command `speak`: command speak missing required key text"},
    {"speak", "{\"text\":\"hallo\"}", "error: invalid args `language` for command `speak`: command speak missing required key language"},
    {"speak", "{\"text\":\"hallo\",\"language\":\"de\"}", "error: speak is not available"},
    {"stop_speaking", "{}", "null"},

    {"reveal_file", "{}", "error: invalid args `path` for command `reveal_file`: command reveal_file missing required key path"},
    {"reveal_file", "{\"path\":\"/no/such/meeting.txt\"}", "error: /no/such/meeting.txt no longer exists"},
    {"reveal_file", "{\"path\":\"/\"}", "error: / is not a regular file"},

    {"get_dictation", "{}", kDictationDefaults.c_str()},
    {"get_dictation", "[1,2]", kDictationDefaults.c_str()},

    {"set_dictation", "{\"defaultMode\":\"spoken\"}", "error: invalid args `enabled` for command `set_dictation`: command set_dictation missing required key enabled"},
    {"set_dictation", "{\"enabled\":\"false\",\"defaultMode\":\"spoken\"}", "error: invalid args `enabled` for command `set_dictation`: invalid type: string \"false\", expected a boolean"},
    {"set_dictation", "{\"enabled\":true,\"default_mode\":\"spoken\"}", "error: invalid args `defaultMode` for command `set_dictation`: command set_dictation missing required key defaultMode"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":\"loud\"}", "error: invalid args `defaultMode` for command `set_dictation`: unknown variant `loud`, expected `spoken` or `translated`"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":{\"loud\":null}}", "error: invalid args `defaultMode` for command `set_dictation`: unknown variant `loud`, expected `spoken` or `translated`"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":{\"spoken\":1}}", "error: invalid args `defaultMode` for command `set_dictation`: invalid type: integer `1`, expected unit variant"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":{}}", "error: invalid args `defaultMode` for command `set_dictation`: invalid value: map of 0 entries, expected a map with a single key"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":{\"spoken\":null,\"translated\":null}}", "error: invalid args `defaultMode` for command `set_dictation`: invalid value: map of 2 entries, expected a map with a single key"},
    {"set_dictation", "{\"enabled\":true,\"defaultMode\":3}", "error: invalid args `defaultMode` for command `set_dictation`: invalid type: integer `3`, expected a string or a map naming `spoken` or `translated`"},
    {"set_dictation", "{\"enabled\":false,\"defaultMode\":{\"translated\":null}}", "null"},

    {"set_dictation_mode", "{}", "error: invalid args `mode` for command `set_dictation_mode`: command set_dictation_mode missing required key mode"},
    {"set_dictation_mode", "{\"mode\":\"Spoken\"}", "error: invalid args `mode` for command `set_dictation_mode`: unknown variant `Spoken`, expected `spoken` or `translated`"},
    {"set_dictation_mode", "{\"mode\":\"translated\"}", "null"},

    {"set_target_language", "{}", "error: invalid args `code` for command `set_target_language`: command set_target_language missing required key code"},
    {"set_target_language", "{\"code\":\"EN\"}", "error: unsupported language 'EN'"},
    {"set_target_language", "{\"code\":\"fr\"}", "null"},

    // No settings page to open here: the answer is what the page shows instead.
    {"open_accessibility_settings", "{}", kAccessibilityAnswer},
    {"open_accessibility_settings", "{\"anything\":1}", kAccessibilityAnswer},
};

// The shell fixture already is a googletest fixture, so only the parameter interface is added,
// which supplies GetParam().
class DispatchTable : public testing::ShellFixture, public ::testing::WithParamInterface<Case> {};

// Googletest builds a new fixture object for each row, so rows that change something, such as
// set_dictation_mode or set_target_language, leave the values held in memory untouched for the
// rows after them.
TEST_P(DispatchTable, RepliesByteForByte) {
  start();
  const Case &c = GetParam();
  // The command and its arguments are added to a failure because many rows share a command and the
  // test's name shows only that and a number.
  EXPECT_EQ(shown(call(c.command, c.args)), c.reply) << c.command << " " << c.args;
}

// Googletest wants parameter names that are unique and made of letters, digits and underscores.
// The row's index gives the first, since commands repeat and one is empty; replacing other
// characters gives the second. Row 3, `plugin:dialog|open`, becomes `3_plugin_dialog_open`, and
// row 2, the empty name, becomes `2_`. A row inserted in the middle renumbers the ones after it,
// which matters to anyone who filters by name.
INSTANTIATE_TEST_SUITE_P(Commands, DispatchTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string name = std::to_string(info.index) + "_";
                           // The character is cast to unsigned char below because isalnum is
                           // undefined for negative values, which a plain char can hold.
                           for (char c : std::string_view(info.param.command))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

class DispatchThreaded : public testing::ShellFixture {};

// Holds a fake download open with a promise, so that the states in between can be looked at
// without relying on timing: running, asked for twice, cancelled, and finished.
TEST_F(DispatchThreaded, StatusListsLanguagesAndRunningDownloads) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  CommandServices services;
  std::promise<CancelFlag> given;
  // The fake blocks until the test releases it, yet the download command below has to answer
  // before that, so the command must not wait for the service to return.
  services.install_download = [&, released](AppHandle, std::string, CancelFlag flag) {
    // Only the first run hands out its flag, as a promise that is set a second time throws. A
    // wrongly started second download then shows in the counter and not as an exception on another
    // thread.
    if (++started == 1) given.set_value(flag);
    released.wait();
  };
  start(std::move(services));
  EXPECT_EQ(shown(call("get_status")), status_text(false, false, "[]"));
  EXPECT_EQ(shown(call("download", R"({"id":"de"})")), "null");
  // A second request for the same id joins the first one.
  EXPECT_EQ(shown(call("download", R"({"id":"de"})")), "null");
  // The id appears once although it was asked for twice, which shows that the second request was
  // answered without a second entry.
  EXPECT_EQ(shown(call("get_status")), status_text(false, false, "[\"de\"]"));
  // Waits until the service has really been entered, so the cancel that follows meets a running
  // download and not one that is still about to start.
  CancelFlag flag = given.get_future().get();
  EXPECT_EQ(shown(call("cancel_download", R"({"id":"de"})")), "null");
  // Cancelling only raises the flag that the service was given. This fake does not look at it, so
  // the download goes on until it is released.
  EXPECT_TRUE(flag->load());
  release.set_value();
  // The id leaves the list after the service returns, at a moment the test cannot know, so it is
  // polled for. If it never left, the status comparison at the end would show it.
  testing::wait_until([&] { return state().downloads->ids().empty(); });
  // Counted only after the list is empty, so that a second run started late for the repeated
  // request has had its chance to show.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(shown(call("get_status")), status_text(false, false, "[]"));
}

// Puts small files where the models belong and follows them through a status request and two
// deletions. One byte of content is enough, since the status reports German as installed from
// these files all the same.
TEST_F(DispatchThreaded, StatusSeesInstalledFilesAndDeleteRemovesExactlyTheLanguage) {
  start();
  auto write = [](const std::filesystem::path &p) { testing::write_file(p, "x"); };
  // An unfinished download of the main model: it must not count as installed, and deleting
  // languages must leave it alone. Both are checked at the end.
  write(models() / "brenvik.qelt.partial");
  write(models() / "packs" / "de_en" / "model" / "model.bin");
  write(models() / "packs" / "en_de" / "model" / "model.bin");
  write(models() / "packs" / "en_ar" / "model" / "model.bin");
  write(models() / "speech" / "ar.bin");
  std::string status = shown(call("get_status"));
  EXPECT_NE(status.find("{\"code\":\"de\",\"name\":\"German\",\"spoken\":true,\"installed\":true,\"size\":30}"),
            std::string::npos)
      << status;
  // Both directions between German and English go, while the Arabic pack stays, although it shares
  // English with them.
  EXPECT_EQ(shown(call("delete_language", R"({"code":"de"})")), "null");
  EXPECT_FALSE(std::filesystem::exists(models() / "packs" / "de_en"));
  EXPECT_FALSE(std::filesystem::exists(models() / "packs" / "en_de"));
  EXPECT_TRUE(std::filesystem::exists(models() / "packs" / "en_ar" / "model" / "model.bin"));
  EXPECT_TRUE(std::filesystem::exists(models() / "speech" / "ar.bin"));
  // Arabic has a speech file of its own besides the translation pack, and one deletion has to take
  // both.
  EXPECT_EQ(shown(call("delete_language", R"({"code":"ar"})")), "null");
  EXPECT_FALSE(std::filesystem::exists(models() / "packs" / "en_ar"));
  EXPECT_FALSE(std::filesystem::exists(models() / "speech" / "ar.bin"));
  EXPECT_TRUE(std::filesystem::exists(models() / "brenvik.qelt.partial"));
  // Comparing the full text shows that German and Arabic are both back to not installed, and that
  // the partial file still does not set either model flag.
  EXPECT_EQ(shown(call("get_status")), status_text(false, false, "[]"));
}

// Covers workers that have ended: a job that nobody can take must still be answered, with an
// error, and must not leave the caller waiting.
TEST_F(DispatchThreaded, AWorkerThatIsGoneIsAnInternalError) {
  app_ = std::make_shared<Application>(sink_);
  // Both receivers are moved into locals that are destroyed at once in the blocks below, while the
  // senders live on. That leaves the application with channels that look usable but have no worker
  // at the other end.
  auto [speech, speech_rx] = make_channel<SpeechJob>();
  auto [translate, translate_rx] = make_channel<WorkerJob<TranslateWorkerState>>();
  { auto drop = std::move(speech_rx); }
  { auto drop = std::move(translate_rx); }
  app_->manage(std::make_shared<AppState>(speech, translate, models()));
  // The dispatcher works on the application it was given, so it has to be rebuilt after app_ is
  // replaced.
  dispatcher_ = std::make_unique<Dispatcher>(app_, CommandServices{});
  EXPECT_EQ(shown(call("get_status")), "error: internal error: the job crashed");
  // The arguments here and in the next call are valid on purpose; a bad language code would be
  // refused by its own check and the lost worker would never be noticed.
  EXPECT_EQ(shown(call("delete_language", R"({"code":"de"})")), "error: internal error: the job crashed");
  EXPECT_EQ(shown(call("translate_text", R"({"text":"a","from":"en","to":"de"})")),
            "error: internal error: the job crashed");
}

// Follows one recording from start to stop with a fake session, counting how often the session is
// opened and its stop handle is used.
TEST_F(DispatchThreaded, RecordingRunsThroughTheSessionServiceOnceAndStops) {
  std::atomic<int> sessions{0}, stops{0};
  std::optional<std::filesystem::path> folder;
  CommandServices services;
  services.start_session = [&](const AppHandle &, SpeechJobs, TranslateJobs, std::string to,
                               std::optional<std::string> from,
                               std::optional<std::filesystem::path> meeting, bool,
                               std::function<void()>) -> Result<RunningRecording> {
    ++sessions;
    folder = meeting;
    EXPECT_EQ(to, "de");
    EXPECT_FALSE(from.has_value());
    // The handle counts its calls, so the test can tell a stop that reached the session from a
    // stop command that merely answered null.
    return RunningRecording{StopHandle([&] { ++stops; }), {}, {}};
  };
  // Supplies only the base folder. The subfolder for the program is added by the shell, as the
  // comparison of `folder` below shows.
  services.documents_dir = [&]() -> Result<std::filesystem::path> { return dir_.path() / "Documents"; };
  start(std::move(services));
  // A speech worker with the model loaded: a scripted readiness answer.
  state().speech_jobs.send([](SpeechWorkerState &s) { s.brenvik_loaded = true; });
  // The job above has to be sent before this start: without a loaded model the command answers
  // that the model isn't ready yet, as the table's rows show, and no session would be opened.
  const char *meeting = R"({"live":true,"meeting":true,"to":"de"})";
  EXPECT_EQ(shown(call("start_recording", meeting)), "null");
  // Starting again while a recording runs is answered like a success but opens nothing, so the
  // session count stays at one.
  EXPECT_EQ(shown(call("start_recording", meeting)), "null");
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(folder, dir_.path() / "Documents" / "Brenvik Translator");
  EXPECT_EQ(shown(call("stop_recording")), "null");
  EXPECT_EQ(stops.load(), 1);
  // With nothing left to stop the command still answers null, and the old handle is not called
  // again.
  EXPECT_EQ(shown(call("stop_recording")), "null");
  EXPECT_EQ(stops.load(), 1);

  // A dictation that records refuses the start, after the language checks.
  dictation().recorder_slot.set(std::optional<RecorderHandle>(RecorderHandle{}));
  // The recorder slot is filled for both calls. The unknown language is still what gets reported
  // first, and only a valid language reaches the dictation check.
  EXPECT_EQ(shown(call("start_recording", R"({"live":false,"meeting":false,"to":"xx"})")),
            "error: unsupported language 'xx'");
  EXPECT_EQ(shown(call("start_recording", R"({"live":false,"meeting":false,"to":"de"})")),
            "error: Dictation is in progress.");
}

// A path that exists but is no regular file is refused by the command itself, while a missing path
// goes on to the service. The difference matters for a FIFO: opening one for reading blocks until
// somebody opens it for writing, which would hold a transcription up for as long as nobody does.
TEST_F(DispatchThreaded, FileTranscriptionGetsAThreadButAFifoDoesNot) {
  std::promise<std::string> ran;
  CommandServices services;
  services.run_file_transcription = [&](AppHandle, SpeechJobs, TranslateJobs, std::string path,
                                        std::optional<std::string> from, std::string to) {
    ran.set_value(path + "|" + from.value_or("-") + "|" + to);
  };
  start(std::move(services));
  auto fifo = dir_.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is pasted into the JSON without escaping, so it must contain no quote or backslash.
  EXPECT_EQ(shown(call("transcribe_file", "{\"path\":\"" + fifo.string() + "\",\"to\":\"de\"}")),
            "error: " + fifo.string() + " is not a regular file");
  // The null reply says only that the work was handed over. A null `from` reaches the service as
  // an absent value, shown as `-` in the text compared below.
  EXPECT_EQ(shown(call("transcribe_file", R"({"path":"/missing.wav","from":null,"to":"de"})")), "null");
  // Waits for the service to run, and also shows that the FIFO never got there: its path would
  // have been the first value set in the promise.
  EXPECT_EQ(ran.get_future().get(), "/missing.wav|-|de");
}

// A bytes payload has no keys, so a command fails at the first argument it reads: `id` for
// download, `live` for start_recording. A command without arguments never looks and succeeds, and
// an unknown name is reported before the payload matters. Text that is not JSON fails earlier
// still, so its message names no key.
TEST_F(DispatchThreaded, BytesPayloadFailsAtTheFirstJsonArgument) {
  start();
  EXPECT_EQ(shown(call_bytes("download")),
            "error: invalid args `id` for command `download`: command download expected a value for key id "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(shown(call_bytes("start_recording")),
            "error: invalid args `live` for command `start_recording`: command start_recording expected a value "
            "for key live but the IPC call used a bytes payload");
  EXPECT_EQ(shown(call_bytes("stop_recording")), "null");
  EXPECT_EQ(shown(call_bytes("nothing")), "error: Command nothing not found");
  EXPECT_EQ(shown(call("download", "{not json")),
            "error: invalid args for command `download`: the arguments are not JSON");
}

// Here the application has no records registered at all. Commands that need one name themselves in
// the error, whereas reveal_file needs none and gets as far as its own check of the path.
TEST_F(DispatchThreaded, RecordsThatWereNeverRegisteredAreNamed) {
  app_ = std::make_shared<Application>(sink_);
  dispatcher_ = std::make_unique<Dispatcher>(app_, CommandServices{});
  EXPECT_EQ(shown(call("get_status")), "error: state not managed for field `state` on command `get_status`");
  EXPECT_EQ(shown(call("get_dictation")), "error: state not managed for field `state` on command `get_dictation`");
  EXPECT_EQ(shown(call("reveal_file", R"({"path":"/nowhere"})")), "error: /nowhere no longer exists");
}

// Changes the session's mode, the target language and the saved settings in turn, and checks after
// each step that the neighbouring values stayed as they were.
TEST_F(DispatchThreaded, DictationCommandsChangeOnlyTheirOwnValue) {
  std::atomic<int> registrations{0};
  CommandServices services;
  // Stands in for a registration that succeeds by clearing the stored error, which makes its
  // effect visible in the last reply.
  services.register_dictation_shortcuts = [&](const AppHandle &, Dictation &d) {
    ++registrations;
    d.shortcut_error.set(std::nullopt);
  };
  services.accessibility_trusted = [] { return true; };
  start(std::move(services));
  dictation().shortcut_error.set("Alt+Space is taken");
  EXPECT_EQ(shown(call("get_dictation")),
            "{\"enabled\":true,\"default_mode\":\"spoken\",\"accessibility\":true,"
            "\"shortcut_error\":\"Alt+Space is taken\",\"shortcuts\":[\"Alt+Space\",\"Alt+Shift+Space\"]}");
  // The mode may come as a map with one key and a null value as well as a plain string; both forms
  // name the same variant.
  EXPECT_EQ(shown(call("set_dictation_mode", R"({"mode":{"translated":null}})")), "null");
  EXPECT_EQ(dictation().session_mode->get(), DictationMode::translated);
  // Changing the mode of the running dictation is not saved: no settings file appears and the
  // default mode stays as it was.
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_EQ(dictation().settings.get(), Settings{});

  EXPECT_EQ(shown(call("set_target_language", R"({"code":"EN"})")), "error: unsupported language 'EN'");
  // The refused code must leave the earlier value in place and not clear it.
  EXPECT_EQ(dictation().target_language.get(), "de");
  EXPECT_EQ(shown(call("set_target_language", R"({"code":"ar"})")), "null");
  EXPECT_EQ(dictation().target_language.get(), "ar");

  EXPECT_EQ(shown(call("set_dictation", R"({"enabled":false,"defaultMode":"translated"})")), "null");
  // One registration in the whole test, so the mode and language commands before this one did not
  // cause any.
  EXPECT_EQ(registrations.load(), 1);
  // The file is compared byte for byte, with its two-space indent and no newline at the end. The
  // key is `default_mode` here, although the command's argument is called `defaultMode`.
  EXPECT_EQ(testing::read_file(settings_path()), "{\n  \"enabled\": false,\n  \"default_mode\": \"translated\"\n}");
  EXPECT_EQ(shown(call("get_dictation")),
            "{\"enabled\":false,\"default_mode\":\"translated\",\"accessibility\":true,"
            "\"shortcut_error\":null,\"shortcuts\":[\"Alt+Space\",\"Alt+Shift+Space\"]}");
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// If the settings cannot be saved, neither the values in memory nor the shortcuts may change, or
// the program would run with settings that are gone at the next start.
TEST_F(DispatchThreaded, AFailedSettingsWriteChangesNothing) {
  std::atomic<int> registrations{0};
  CommandServices services;
  services.register_dictation_shortcuts = [&](const AppHandle &, Dictation &) { ++registrations; };
  start(std::move(services));
  // The record replaces the fixture's own, so this has to come after start(). Its path lies under
  // /proc, where no folder can be created, not even by root, so the write fails whoever runs the
  // test. Both values differ from the ones requested below, so a change to either would be
  // noticed.
  app_->manage(std::make_shared<Dictation>("/proc/brenvik/settings.json", Settings{false, DictationMode::translated}));
  auto reply = call("set_dictation", R"({"enabled":true,"defaultMode":"spoken"})");
  ASSERT_FALSE(reply);
  // Only the form of the message is checked, since the error number depends on which step of the
  // write fails.
  EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
  EXPECT_EQ(dictation().settings.get(), (Settings{false, DictationMode::translated}));
  EXPECT_EQ(registrations.load(), 0);
}

// A user who keeps the settings fixed (a read-only file) is refused the change, and the
// program goes on with the settings it had. Root may write the file whatever its mode,
// so the command runs without that right.
TEST_F(DispatchThreaded, AReadOnlySettingsFileRefusesTheChange) {
  // Counts registrations, which must stay at zero: shortcuts may follow only settings that were
  // really saved.
  std::atomic<int> registrations{0};
  CommandServices services;
  services.register_dictation_shortcuts = [&](const AppHandle &, Dictation &) { ++registrations; };
  const std::string fixed = settings_text({false, DictationMode::translated});
  // Written before start() so that the fixture reads these values from the file; the check after
  // start() confirms it before the refusal is tested.
  testing::write_file(settings_path(), fixed);
  ::chmod(settings_path().c_str(), 0444);
  start(std::move(services));
  ASSERT_EQ(dictation().settings.get(), (Settings{false, DictationMode::translated}));
  ASSERT_TRUE(testing::run_without_read_override([&] {
    EXPECT_EQ(shown(call("set_dictation", R"({"enabled":true,"defaultMode":"spoken"})")),
              "error: Permission denied (os error 13)");
  }));
  EXPECT_EQ(dictation().settings.get(), (Settings{false, DictationMode::translated}));
  EXPECT_EQ(registrations.load(), 0);
  // Replacing a file by renaming another over it needs rights to the folder only, not to the file,
  // so a read-only mode would not prevent that. Unchanged text and an unchanged mode together show
  // that the file was neither rewritten nor replaced.
  EXPECT_EQ(testing::read_file(settings_path()), fixed);
  struct stat st{};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits
  // along with set-user-ID, set-group-ID and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

}  // namespace
}  // namespace brenvik
