// The only file that includes whisper.h.
#include "pipeline/speech/whisper_context.h"

#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include <whisper.h>

#include "core/json_text.h"
#include "pipeline/speech/whisper_model_file.h"
#include "pipeline/speech/whisper_path.h"

namespace brenvik {

namespace {

void discard_log(enum ggml_log_level, const char *, void *) {}

// ggml's workers (and OpenBLAS's, and CTranslate2's in its own copy of the runtime) meet
// at a GNU OpenMP barrier after every step of a pass. By default a thread that reaches
// one spins some 300,000 times (milliseconds) before it sleeps, as long as the team has
// no more threads than the processors it may use. Where other programs, or our windows,
// want those processors too, a waiting thread spends its share of the processor on that
// spin while the peer it waits for is not running, and the peer's turn then comes while
// this one waits for its own: a pass of many short steps, the decoder's, ran several
// times slower. A short spin still meets a peer that is running; a thread that sleeps
// sooner keeps its share for when the peer arrives.
//
// The runtime reads its setting once, as it is loaded, before main, and the C library
// sets up the process's environment only after the executable's pre-initialisers have
// run, so a setting made in the process comes too late. A program that has no setting
// starts itself again with one, from its first pre-initialiser, before any library's own
// start-up code has run. A setting of the user's stands; so does the program where it
// cannot be started again.
constexpr const char *OPENMP_SPIN_COUNT = "GOMP_SPINCOUNT=10000";

void choose_openmp_spin(int, char **argv, char **envp) {
  std::vector<char *> env;
  for (char **e = envp; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("OMP_WAIT_POLICY=") || entry.starts_with("GOMP_SPINCOUNT=")) return;
    env.push_back(*e);
  }
  env.push_back(const_cast<char *>(OPENMP_SPIN_COUNT));
  env.push_back(nullptr);
  // By the name it was started with, so that it keeps its process name.
  const auto *path = reinterpret_cast<const char *>(::getauxval(AT_EXECFN));
  if (path) ::execve(path, argv, env.data());
}
[[gnu::used, gnu::section(".preinit_array")]] void (*choose_openmp_spin_early)(int, char **,
                                                                                char **) =
    choose_openmp_spin;

int whisper_threads() {
  // The processors this process may run on: ggml's workers wait for each other by
  // spinning, so more threads than that slow every pass down badly.
  cpu_set_t set;
  CPU_ZERO(&set);
  long online = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) online = CPU_COUNT(&set);
  if (online < 1) online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 4;
  return static_cast<int>(std::min<long>(online, 8));
}

std::string run_error_text(int rc) {
  switch (rc) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(rc);
  }
}

struct StateGuard {
  whisper_state *state;
  ~StateGuard() {
    if (state) whisper_free_state(state);
  }
};

}  // namespace

void install_whisper_log_hooks() {
  static std::once_flag whisper_once;
  static std::once_flag ggml_once;
  std::call_once(whisper_once, [] { whisper_log_set(discard_log, nullptr); });
  std::call_once(ggml_once, [] { ggml_log_set(discard_log, nullptr); });
}

std::string whisper_library_version() {
  const char *v = whisper_version();
  return v ? v : "";
}

std::string whisper_built_version() { return BRENVIK_WHISPER_VERSION; }

std::string whisper_system_info() {
  install_whisper_log_hooks();
  const char *info = whisper_print_system_info();  // despite its name, it only formats
  return info ? info : "";
}

std::string whisper_build_kind() { return BRENVIK_WHISPER_BUILD; }

Result<std::shared_ptr<WhisperContext>> WhisperContext::load(const std::filesystem::path &path) {
  // Also for callers that never started the worker: nothing of the library's log may
  // reach standard error.
  install_whisper_log_hooks();
  if (whisper_library_version() != whisper_built_version())
    return fail("whisper.cpp " + whisper_library_version() + " is linked, " +
                whisper_built_version() + " was expected");
  if (path.native().find('\0') != std::string::npos) return fail(LOAD_FAILED);
  // Files the library would not survive are refused here; the reason is not the user's
  // business, the library's own text is what they see.
  if (!check_whisper_model_file(path)) return fail(LOAD_FAILED);

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 134217728;
  whisper_context *ctx = nullptr;
  try {
    ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (...) {
    ctx = nullptr;
  }
  if (!ctx) return fail(LOAD_FAILED);
  return std::shared_ptr<WhisperContext>(new WhisperContext(ctx));
}

WhisperContext::~WhisperContext() { whisper_free(ctx_); }

Result<std::vector<SpeechSegment>> WhisperContext::run(const float *samples, size_t count,
                                                       const std::string &language) const {
  StateGuard guard{nullptr};
  try {
    guard.state = whisper_init_state(ctx_);
  } catch (...) {
    guard.state = nullptr;
  }
  if (!guard.state) return fail(Error("could not start the speech model", {LOAD_FAILED}));

  if (count == 0) return fail("speech engine error: Input sample buffer was empty.");
  if (count > static_cast<size_t>(INT_MAX))
    return fail("speech engine error: " + run_error_text(-1));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = whisper_threads();
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.language = language.c_str();

  std::vector<SpeechSegment> segments;
  try {
    const int rc = whisper_full_with_state(ctx_, guard.state, params, samples,
                                           static_cast<int>(count));
    if (rc != 0) return fail("speech engine error: " + run_error_text(rc));
    const int n = whisper_full_n_segments_from_state(guard.state);
    for (int i = 0; i < n; ++i) {
      const char *raw = whisper_full_get_segment_text_from_state(guard.state, i);
      if (!raw) continue;
      const std::string text = to_valid_utf8(raw);
      const auto trimmed = trim_unicode_space(text);
      if (trimmed.empty()) continue;
      const auto t0 = whisper_full_get_segment_t0_from_state(guard.state, i);
      const auto t1 = whisper_full_get_segment_t1_from_state(guard.state, i);
      segments.push_back(SpeechSegment{std::string(trimmed), static_cast<float>(t0) / 100.0f,
                                       static_cast<float>(t1) / 100.0f});
    }
  } catch (const std::exception &e) {
    return fail(std::string("speech engine error: ") + to_valid_utf8(e.what()));
  } catch (...) {
    return fail("speech engine error: " + run_error_text(INT_MIN));
  }
  return segments;
}

}  // namespace brenvik
