#include "pipeline/speech/speech_worker.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "core/json_text.h"
#include "core/languages.h"
#include "core/regular_file.h"
#include "pipeline/speech/engine_json.h"
#include "pipeline/speech/model_loads.h"
#include "pipeline/speech/whisper_path.h"

namespace brenvik {

Result<SpeechJobs> start_speech_worker(std::filesystem::path speech_dir, const EngineApi *engine) {
  auto [sender, receiver] = make_channel<SpeechJob>();
  if (!spawn_named_thread("stt", [receiver = std::move(receiver),
                                  speech_dir = std::move(speech_dir), engine]() mutable {
        run_speech_worker(std::move(receiver), std::move(speech_dir), engine);
      }))
    return fail("could not start the speech worker");
  return sender;
}

void run_speech_worker(JobReceiver<SpeechWorkerState> jobs, std::filesystem::path speech_dir,
                       const EngineApi *engine) {
  SpeechWorkerState state;
  state.speech_dir = std::move(speech_dir);
  state.engine = engine;
  install_whisper_log_hooks();
  run_worker_loop(jobs, state);
}

Result<std::optional<std::string>> language_cstring(const std::optional<std::string> &code) {
  if (!code) return std::optional<std::string>();
  if (is_engine_language(*code)) return std::optional<std::string>(*code);
  return fail("Brenvik does not support language '" + *code + "'");
}

void ModelLoadNote::kept_open() {
  std::lock_guard lock(mutex_);
  kept_open_at_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> ModelLoadNote::kept_open_at() const {
  std::lock_guard lock(mutex_);
  return kept_open_at_;
}

void queue_model_load(AppHandle app, const SpeechJobs &speech_jobs,
                      std::filesystem::path model_path, std::shared_ptr<ModelLoadNote> note) {
  speech_jobs.send([app = std::move(app), path = std::move(model_path), note = std::move(note)](
                       SpeechWorkerState &s) { run_model_load_job(app, path, s, note.get()); });
}

namespace {

// The Brenvik model is some 17 MB. A file past this is no copy of it, and reading it whole
// would take as much memory as it claims (a sparse file claims what it likes).
constexpr uint64_t BRENVIK_MODEL_MAX_BYTES = uint64_t{1} << 30;

void emit_unreadable(const AppHandle &app, const std::filesystem::path &model_path,
                     const std::string &cause) {
  app->emit("error", json_string("Couldn't read the Brenvik model at " + model_path.string() +
                                 ": " + cause));
}

// Whether the entry read as `before` is still at the path, so that its content is what was
// judged: the same file (another entry there is a newer copy moved into place) and, unless
// `any_time`, unchanged and settled (a regular file that changed meanwhile, or lately, is a
// copy still being written).
bool still_judged(const std::optional<ModelFileStamp> &before,
                  const std::filesystem::path &model_path, bool any_time) {
  const auto now = model_file_stamp(model_path);
  if (!before || !now || now->device != before->device || now->inode != before->inode) return false;
  if (!before->regular || any_time) return true;
  return *now == *before && !changed_lately(*now);
}

// Whether a process still holds the file judged as `judged` open for writing: a copy by
// hand that pauses between its pieces for longer than the settling time is not done. Only
// a removal asks this, never a load (a network file system may say so of every file).
// Where no lease can be had, the settling time alone has decided.
bool still_open_for_writing(const std::filesystem::path &model_path, const ModelFileStamp &judged) {
  auto file = open_regular_file(model_path);
  struct stat st{};
  if (!file || ::fstat(file->fd.get(), &st) != 0) return false;
  if (st.st_dev != judged.device || st.st_ino != judged.inode) return true;  // a newer copy
  return ReadLease(file->fd.get()).answer() == LeaseAnswer::writers;
}

void load_model_file(const AppHandle &app, const std::filesystem::path &model_path,
                     SpeechWorkerState &state, ModelLoadNote *note) {
  // The model is read whole and checked on the open descriptor (a FIFO or a device
  // there cannot hold "stt"). Only a file whose content is wrong is removed: one that
  // merely could not be read (no permission, a disk error) says nothing about damage,
  // and may be the only copy; nor does a copy still being written (changed lately, or
  // held open for writing), which a status request after it has settled loads.
  const auto before = model_file_stamp(model_path);
  std::optional<Error> damage;
  bool outgrown = false;  // no more writing can make it the model: it only grows
  if (auto bytes = read_whole_file(model_path, BRENVIK_MODEL_MAX_BYTES); !bytes) {
    switch (bytes.error().fault) {
      case FileFault::system:
        emit_unreadable(app, model_path, bytes.error().text());
        return;
      case FileFault::too_large:
        damage = Error(file_too_large_text(model_path));
        outgrown = true;
        break;
      default:
        damage = Error(bytes.error().text());
    }
  } else if (before && before->regular && model_file_stamp(model_path) != before) {
    // Bytes of a file that changed while they were read may belong to two copies.
    return;
  } else {
    const int rc = state.engine->load(bytes->data(), bytes->size());
    bytes->clear();
    bytes->shrink_to_fit();
    if (rc < 0) {
      state.brenvik_loaded = false;
      damage =
          Error("could not load the Brenvik model: " + velmor_last_error_string(*state.engine));
    } else {
      state.brenvik_loaded = true;
    }
  }
  if (!damage || !still_judged(before, model_path, outgrown)) return;
  if (!outgrown && before->regular && still_open_for_writing(model_path, *before)) {
    if (note) note->kept_open();
    return;
  }
  std::error_code ec;
  std::filesystem::remove(model_path, ec);
  app->emit("error", json_string("The Brenvik model is damaged and was removed; please "
                                 "download it again. (" +
                                 damage->chain() + ")"));
}

}  // namespace

void run_model_load_job(const AppHandle &app, const std::filesystem::path &model_path,
                        SpeechWorkerState &state, ModelLoadNote *note) {
  // "status-changed" comes last whatever happened: the page waits for it to ask again.
  try {
    load_model_file(app, model_path, state, note);
  } catch (const std::bad_alloc &) {
    // Too little memory says nothing about the file: it stays, for a later try.
    try {
      emit_unreadable(app, model_path, "not enough memory");
    } catch (const std::bad_alloc &) {
    }
  } catch (...) {
    app->emit("status-changed", "null");
    throw;
  }
  app->emit("status-changed", "null");
}

Result<Transcript> transcribe_window(SpeechWorkerState &state, const float *samples, size_t count,
                                     const std::optional<std::string> &language, bool want_words) {
  if (language && *language == "ar")
    return transcribe_with_whisper(state, samples, count, want_words);
  if (!state.brenvik_loaded) return fail("the Brenvik model is not loaded");
  if (count > TRANSCRIPT_WINDOW) return fail("audio longer than 30 s must be split first");
  auto code = language_cstring(language);
  if (!code) return std::unexpected(code.error());
  const int rc = state.engine->transcribe(
      samples, static_cast<int>(count), *code ? (*code)->c_str() : nullptr, nullptr,
      want_words ? 1 : 0, state.output_buffer.data(), static_cast<int>(state.output_buffer.size()));
  if (rc < 0) return fail("speech engine error: " + velmor_last_error_string(*state.engine));
  const char *text = state.output_buffer.data();
  return read_engine_result(std::string_view(text, ::strnlen(text, state.output_buffer.size())));
}

Result<bool> ask_brenvik_loaded(const SpeechJobs &speech_jobs) {
  auto [reply, answer] = job_reply<bool>();
  speech_jobs.send(
      [reply = std::move(reply)](SpeechWorkerState &s) mutable { reply.send(s.brenvik_loaded); });
  return answer.wait();
}

}  // namespace brenvik
