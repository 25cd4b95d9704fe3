/*
 * Carries one dictation from key press to delivered text. Shortcut events are queued to a single
 * "dictation-keys" thread: a press claims the microphone, starts the recorder and detaches a
 * "dictation" thread, and a release stops the recorder. That second thread sends the audio to the
 * speech jobs step by step until the chunk channel closes, then finishes the stream, translates if
 * the session's mode asks for it, and pastes or copies the text. Both threads share the session
 * mode in `Dictation`, and each session carries its own generation number to the widget's hide
 * timer.
 */
#include "pipeline/dictation/dictation.h"

#include <future>
#include <system_error>
#include <thread>

#include "pipeline/audio/resample.h"
#include "pipeline/speech/live_step.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/workers/worker.h"

namespace brenvik {

namespace {

// Compares with plain ASCII characters, so the bytes of a UTF-8 letter are never taken for white
// space, whatever the locale.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into `s` and lasts only as long as the text behind it. " a b " gives "a b",
// and nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

void show_widget(const std::shared_ptr<WindowOps> &windows) {
  if (!windows) return;
  // `run_on_main` returns without waiting, so the task holds its own share of `windows`. The
  // widget is looked up inside the task because window calls belong to the main thread.
  windows->run_on_main([windows] {
    if (auto widget = widget_window(*windows)) widget->show();
  });
}

enum class Outcome { typed, copied, nothing_heard, failed };

// A translation that failed must not throw the dictated words away: they are left on the
// clipboard, to be pasted by hand. True when they are there.
bool keep_spoken_text(const std::shared_ptr<DesktopInput> &desktop, const std::string &text) {
  return desktop && desktop->write_clipboard_text(text).has_value();
}

// Lets another sentence follow the message: "no reply" becomes "no reply.", while "Stop!" stays as
// it is.
std::string with_sentence_end(std::string message) {
  if (message.empty() || (message.back() != '.' && message.back() != '!' && message.back() != '?'))
    message += '.';
  return message;
}

}  // namespace

Result<void> paste_text(DesktopInput &desktop, const std::string &text) {
  // Anything but text (or nothing) on the clipboard is not saved and not put back.
  auto saved = desktop.read_clipboard_text();
  if (auto written = desktop.write_clipboard_text(text); !written) return written;
  std::this_thread::sleep_for(PASTE_KEY_DELAY);
  // A failed keystroke leaves the dictated text on the clipboard for the user.
  if (auto keyed = desktop.paste_keystroke(); !keyed) return keyed;
  // The other application reads the clipboard in its own time after the keystroke. Putting the old
  // text back at once could make it paste that instead.
  std::this_thread::sleep_for(CLIPBOARD_RESTORE_DELAY);
  if (saved) return desktop.write_clipboard_text(*saved);
  return {};
}

// ---- the "dictation" thread ---------------------------------------------------------

Result<void> dictation_stream_step(const DictationParams &params, std::vector<float> samples,
                                   bool final, std::string &text,
                                   std::optional<std::string> &language) {
  // The language as it stood before this step. It goes with the job and also decides whether the
  // reply may set `language`, so the first one reported stays: after "de", a later "en" is
  // ignored.
  const std::optional<std::string> known = language;
  Result<StreamUpdate> update = fail(kJobCrashed);
  if (final) {
    auto reply = send_finish_stream_job(params.speech_jobs);
    update = wait_result(reply);
  } else {
    auto resampled = resample_to_16k(samples, params.sample_rate);
    if (!resampled) return std::unexpected(resampled.error());
    samples = {};
    auto reply = send_stream_job(params.speech_jobs, std::move(*resampled), known);
    update = wait_result(reply);
  }
  // Returning here leaves `text` and `language` as the earlier steps made them.
  if (!update) return std::unexpected(update.error());
  if (!known && !update->language.empty()) language = update->language;
  // Pieces are trimmed and joined by one space: "hello" and " world " make "hello world". A blank
  // piece adds nothing, not even a space.
  const auto piece = trim(update->text);
  if (!piece.empty()) {
    if (!text.empty()) text += ' ';
    text += piece;
  }
  // Held until the event is out, so code that changes the mode under this mutex cannot do so
  // between the reading of the mode and its sending.
  std::lock_guard lock(params.session_mode->mutex);
  emit_dictation(params.app, final ? DictationPhase::working : DictationPhase::listening, text,
                 update->pending, params.session_mode->value, params.target, "");
  return {};
}

// Runs on a detached thread, so it takes its parameters by value and owns them. Each stage is
// skipped once `failure` is set, yet every way through ends in the switch below, which emits one
// closing event.
void run_dictation(DictationParams params) {
  // An earlier live recording or dictation may have left the engine's stream open.
  {
    // Waited for, so that the old stream is finished before this session's first audio is sent.
    // The reply is dropped, as its words would not belong to this dictation.
    auto reply = send_finish_stream_job(params.speech_jobs);
    (void)reply.wait();
  }

  std::string text;
  std::optional<std::string> language;
  std::optional<Error> failure;
  std::vector<float> buffer;
  while (!failure) {
    auto chunk = params.audio_chunks.recv();
    if (!chunk) break;
    // The step limit is worked out again on every pass, since the step before may just have
    // settled the language.
    buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    // What arrived while the last step was answered goes with this one.
    while (auto samples = take_live_step(buffer, params.audio_chunks, params.sample_rate,
                                         live_step_limit(language, params.sample_rate))) {
      auto step = dictation_stream_step(params, std::move(*samples), false, text, language);
      if (!step) {
        // The `break` leaves only the inner loop; the outer one ends because `failure` is now set.
        failure = std::move(step.error());
        break;
      }
    }
  }
  // Whatever the recorder still sends is dropped from here on.
  { ChunkReceiver closed = std::move(params.audio_chunks); }

  // A remainder of a tenth of a second or less is dropped: at 48,000 Hz, 4,800 samples are left
  // out and 4,801 are sent.
  if (!failure && buffer.size() > params.sample_rate / 10) {
    if (auto step = dictation_stream_step(params, std::move(buffer), false, text, language); !step)
      failure = std::move(step.error());
  }
  // Needed even when no remainder was sent, because the finishing reply can bring the last words.
  // After a failure it is skipped, and the finish job at the start of the next dictation closes
  // the stream.
  if (!failure) {
    if (auto step = dictation_stream_step(params, {}, true, text, language); !step)
      failure = std::move(step.error());
  }

  Outcome outcome = Outcome::failed;
  bool spoken_on_clipboard = false;
  if (!failure) {
    if (trim(text).empty()) {
      outcome = Outcome::nothing_heard;
    } else {
      // The mode is read only now, so a change made while speaking still counts, whereas the
      // target language was fixed at the press.
      if (params.session_mode->get() == DictationMode::translated) {
        // Without a translator this error stands, and the session ends like one whose translation
        // failed.
        Result<std::string> translated = fail(kJobCrashed);
        if (params.translate_jobs) {
          auto reply = params.translate_jobs(text, language.value_or("en"), params.target);
          translated = wait_result(reply);
        }
        if (translated) {
          text = std::move(*translated);
        } else {
          failure = std::move(translated.error());
          spoken_on_clipboard = keep_spoken_text(params.desktop, text);
        }
      }
      if (!failure) {
        if (!params.desktop) {
          failure = Error("typing into other applications is not available");
        } else if (params.desktop->is_trusted()) {
          if (auto pasted = paste_text(*params.desktop, text); pasted)
            outcome = Outcome::typed;
          else
            failure = std::move(pasted.error());
        } else if (auto copied = params.desktop->write_clipboard_text(text); copied) {
          outcome = Outcome::copied;
        } else {
          failure = std::move(copied.error());
        }
      }
    }
  }

  const DictationMode mode = params.session_mode->get();
  // Already right for `Outcome::failed`, the one case below that sets no delay.
  std::chrono::milliseconds delay = widget_hide_delay::failed;
  switch (outcome) {
    case Outcome::typed:
      emit_dictation(params.app, DictationPhase::typed, text, "", mode, params.target, "");
      delay = widget_hide_delay::typed;
      break;
    case Outcome::copied:
      emit_dictation(params.app, DictationPhase::copied, text, "", mode, params.target,
                     COPIED_MESSAGE);
      delay = widget_hide_delay::copied;
      break;
    case Outcome::nothing_heard:
      emit_dictation(params.app, DictationPhase::error, "", "", mode, params.target, NOTHING_HEARD);
      delay = widget_hide_delay::nothing_heard;
      break;
    case Outcome::failed: {
      // Each path that leaves the outcome at `failed` has set `failure`; the fallback keeps an
      // empty optional from being read.
      std::string message = failure ? failure->chain() : std::string(kJobCrashed);
      if (spoken_on_clipboard)
        message = with_sentence_end(std::move(message)) + " " + std::string(SPOKEN_TEXT_KEPT);
      emit_dictation(params.app, DictationPhase::error, "", "", mode, params.target, message);
      break;
    }
  }
  if (params.dictation && params.windows)
    schedule_widget_hide(params.dictation, params.windows, params.hide_timer, delay,
                         params.generation);
}

// ---- presses and releases -----------------------------------------------------------

DictationControl::DictationControl(std::shared_ptr<Dictation> dictation, DictationContext context)
    : dictation_(std::move(dictation)), context_(std::move(context)) {}

// The thread's function captures only the receiver; each queued task brings its own `this`. If the
// thread cannot start, `control` is destroyed with nothing to join, which the destructor allows
// for.
Result<std::unique_ptr<DictationControl>> DictationControl::start(
    std::shared_ptr<Dictation> dictation, DictationContext context) {
  std::unique_ptr<DictationControl> control(
      new DictationControl(std::move(dictation), std::move(context)));
  auto [sender, receiver] = make_channel<std::function<void()>>();
  control->queue_ = std::move(sender);
  try {
    control->thread_ = std::thread([receiver = std::move(receiver)]() mutable {
      name_this_thread("dictation-keys");
      while (auto task = receiver.recv()) (*task)();
    });
  } catch (const std::system_error &e) {
    return fail(Error("couldn't start the dictation", {e.what()}));
  }
  return control;
}

// The sender must go first: the thread leaves its loop when `recv` gives nothing, so joining with
// the queue still open would wait forever. The join comes before the members are destroyed because
// tasks use them.
DictationControl::~DictationControl() {
  queue_.reset();
  if (thread_.joinable()) thread_.join();
}

// Only queues the work, so the caller never waits for the microphone or the model. One thread runs
// the tasks one after another, so a release cannot overlap the press before it. The release of
// either shortcut ends the dictation.
void DictationControl::toggle(const Shortcut &shortcut, ShortcutState state) {
  if (shortcut != DICTATION_SHORTCUT && shortcut != TRANSLATE_SHORTCUT) return;
  if (state == ShortcutState::pressed)
    queue_.send([this, shortcut] { press(shortcut); });
  else
    queue_.send([this] { release(); });
}

// Waits for a marker task to run, so it must not be called from a queued task, which would wait
// for itself. The promise is shared because `std::function` needs a copyable callable. If the send
// fails the marker would never run, so there is no wait.
void DictationControl::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (queue_.send([done] { done->set_value(); })) finished.wait();
}

void DictationControl::press(const Shortcut &shortcut) {
  Dictation &d = *dictation_;
  if (is_dictation_active(d)) return;
  // `fetch_add` gives the old value, hence the 1: with 4 stored, 5 is stored and 5 is this
  // session's number. A press during an active dictation returns before this and leaves the number
  // alone.
  const uint64_t generation = d.dictation_generation->fetch_add(1) + 1;

  const bool translated = d.settings.get().default_mode == DictationMode::translated ||
                          shortcut == TRANSLATE_SHORTCUT;
  const DictationMode mode = translated ? DictationMode::translated : DictationMode::spoken;
  d.session_mode->set(mode);
  const std::string target = d.target_language.get();

  show_widget(context_.windows);
  emit_dictation(context_.app, DictationPhase::listening, "", "", mode, target, "");

  // Tells `refuse` whether this press holds the microphone, so that a refusal because someone else
  // has it does not release their claim.
  bool claimed = false;
  auto refuse = [&](Error error) {
    if (claimed) context_.microphone->release(MicrophoneOwner::dictation);
    emit_dictation(context_.app, DictationPhase::error, "", "", DictationMode::spoken, "",
                   error.chain());
    if (context_.windows)
      schedule_widget_hide(dictation_, context_.windows, context_.hide_timer,
                           widget_hide_delay::refused, d.dictation_generation->load());
  };

  if (context_.microphone) {
    // A value here is the present holder; nothing means the claim succeeded.
    if (auto holder = context_.microphone->try_claim(MicrophoneOwner::dictation)) {
      return refuse(Error(*holder == MicrophoneOwner::main_window
                              ? std::string(MAIN_WINDOW_RECORDING)
                              : std::string("The microphone is in use by another dictation.")));
    }
    claimed = true;
  }

  auto ready = ask_brenvik_loaded(context_.speech_jobs);
  if (!ready) return refuse(ready.error());
  if (!*ready) return refuse(Error(std::string(MODEL_NOT_READY)));

  // No system prompt exists here: whether the text can be typed is decided at the end.
  if (context_.desktop && !context_.desktop->is_trusted()) {
    std::lock_guard lock(d.accessibility_prompted.mutex);
    d.accessibility_prompted.value = true;
  }

  if (context_.stop_speech) context_.stop_speech();

  // The widget's first level may come once 50 ms have passed since this press.
  const auto level_from = std::chrono::steady_clock::now();
  DictationMicrophoneOpener open = context_.open_microphone
                                       ? context_.open_microphone
                                       : DictationMicrophoneOpener(open_dictation_microphone);
  auto started = start_recorder(
      context_.app, [open = std::move(open), level_from](ChunkSender chunks, AppHandle app) {
        return open(std::move(chunks), std::move(app), level_from);
      });
  if (!started) return refuse(started.error());

  {
    std::lock_guard lock(d.recorder_slot.mutex);
    if (d.recorder_slot.value) d.recorder_slot.value->release();
    d.recorder_slot.value = std::move(started->handle);
  }

  // The values go by position, so their order must follow the fields of `DictationParams`.
  DictationParams params{context_.app,      context_.speech_jobs, context_.translate_jobs,
                         std::move(started->chunks), target,     d.session_mode,
                         generation,        started->sample_rate, dictation_,
                         context_.windows,  context_.desktop,     context_.hide_timer};
  try {
    std::thread([params = std::move(params)]() mutable {
      name_this_thread("dictation");
      run_dictation(std::move(params));
    }).detach();
  } catch (const std::system_error &e) {
    // Stop the capture now rather than at the release: with a recorder in the slot the
    // widget's hide would never find the dictation over.
    std::optional<RecorderHandle> stale;
    {
      std::lock_guard lock(d.recorder_slot.mutex);
      stale = std::move(d.recorder_slot.value);
      d.recorder_slot.value.reset();
    }
    // Done outside the lock, since dropping the handle joins the recorder and the slot's mutex
    // should not be held that long. `refuse` then gives the microphone back, after the capture has
    // ended.
    stale.reset();
    return refuse(Error(e.what()));
  }
}

void DictationControl::release() {
  Dictation &d = *dictation_;
  std::optional<RecorderHandle> handle;
  {
    std::lock_guard lock(d.recorder_slot.mutex);
    handle = std::move(d.recorder_slot.value);
    // A moved-from optional still counts as holding a value; without this a second release would
    // find a handle again.
    d.recorder_slot.value.reset();
  }
  // The press was refused or already released, so there is no claim to give back.
  if (!handle) return;
  handle.reset();  // stop message, then join
  if (context_.microphone) context_.microphone->release(MicrophoneOwner::dictation);
}

void toggle_dictation(DictationControl &control, const Shortcut &shortcut, ShortcutState state) {
  control.toggle(shortcut, state);
}

void dictation_shortcut_handler(DictationControl &control, const Shortcut &shortcut,
                                ShortcutState state) {
  toggle_dictation(control, shortcut, state);
}

}  // namespace brenvik
