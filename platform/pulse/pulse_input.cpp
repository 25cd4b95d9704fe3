/*
 * Records from the sound server's default source on a PulseAudio threaded main loop. open_default
 * connects, finds the source and settles the sample format; start then creates a paused stream and
 * lets it run. Callbacks run on the loop's thread with its lock held: they fill in an answer and
 * signal, while the calling thread waits on the same lock and checks again. Once started, samples
 * go to on_data and a failure to on_error, both on the loop's thread.
 */
#include "platform/pulse/pulse_input.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace brenvik::pulse {

namespace {

// Small buffers keep the level meter and the live steps close to real time; the
// server's own default for record streams is about two seconds.
constexpr pa_usec_t kFragmentUsec = 20'000;

// A std::string must not be built from a null pointer, hence the fallback text.
std::string error_text(int code) {
  const char *text = pa_strerror(code);
  return text ? text : "unknown sound server error";
}

struct Format {
  SampleKind kind;
  pa_sample_format_t native;
  const char *name;
};

// Both byte orders of a kind become the machine's own: S16BE on a little-endian machine gives i16
// and is requested as S16LE. The `other` kinds keep the source's format unchanged, byte order
// included.
Format classify(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return {SampleKind::f32, PA_SAMPLE_FLOAT32NE, "F32"};
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return {SampleKind::i16, PA_SAMPLE_S16NE, "I16"};
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return {SampleKind::i32, PA_SAMPLE_S32NE, "I32"};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return {SampleKind::other, f, "I24"};
    case PA_SAMPLE_U8:
      return {SampleKind::other, f, "U8"};
    default: {
      const char *name = pa_sample_format_to_string(f);
      return {SampleKind::other, f, name ? name : "unknown"};
    }
  }
}

}  // namespace

// Shared by the loop's thread and the callers, so once the loop has started its changing fields
// are touched under the loop's lock. `format` is set in open_default and not changed afterwards,
// which lets format() read it without the lock.
struct InputDevice::State {
  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;
  pa_stream *stream = nullptr;
  bool loop_started = false;

  std::string source_name;
  pa_sample_spec sample{};
  pa_channel_map map{};
  // While false, start passes no map and the library uses its default for the channel count.
  bool have_map = false;
  InputFormat format;

  DataCallback on_data;
  ErrorCallback on_error;
  bool running = false;   // started: failures from now on go to on_error
  bool reported = false;  // one report per stream, though context and stream both fail
  bool closing = false;

  // Must not run on the loop's own thread, so a device may not be destroyed from inside on_data or
  // on_error: taking the lock and joining the thread both need another thread.
  ~State() {
    if (loop) {
      pa_threaded_mainloop_lock(loop);
      closing = true;
      if (stream) {
        // Callbacks are removed before the disconnect, so that the state change it causes does not
        // call back into an object being destroyed.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
      }
      if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
      }
      // The lock has to be released before the stop, since the loop's thread needs it to finish
      // and the join would otherwise hang.
      pa_threaded_mainloop_unlock(loop);
      // Joins the client thread: no callback runs after this, so the callbacks (and
      // what they own) can go.
      if (loop_started) pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
    }
  }

  // Failures before `running` is set are returned by open_default or start instead, so one failure
  // is not told twice.
  void report(int code) {
    if (!running || closing || reported) return;
    reported = true;
    if (on_error) on_error(describe_error(code));
  }

  // Waits, with the loop locked, until the operation has finished; false when it
  // could not be issued.
  bool wait(pa_operation *op) {
    // True means finished, not successful: a cancelled operation ends the loop too. Callers
    // therefore look at their answer struct as well.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    return true;
  }

  int context_errno() const { return context ? pa_context_errno(context) : PA_ERR_UNKNOWN; }
};

namespace {

using State = InputDevice::State;

void on_context_state(pa_context *c, void *user) {
  auto *s = static_cast<State *>(user);
  const pa_context_state_t st = pa_context_get_state(c);
  if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) s->report(pa_context_errno(c));
  // Signals on each state change, good or bad, because the waiting loops recheck the state
  // themselves.
  pa_threaded_mainloop_signal(s->loop, 0);
}

void on_stream_state(pa_stream *stream, void *user) {
  auto *s = static_cast<State *>(user);
  const pa_stream_state_t st = pa_stream_get_state(stream);
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) s->report(s->context_errno());
  pa_threaded_mainloop_signal(s->loop, 0);
}

void on_stream_read(pa_stream *stream, size_t, void *user) {
  auto *s = static_cast<State *>(user);
  // On an error the readable size is the largest size_t, which passes this test; the failing peek
  // then ends the loop.
  while (pa_stream_readable_size(stream) > 0) {
    const void *data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty and nothing may be dropped. Null data with a nonzero
    // size is a hole, which must be dropped like a normal fragment or the loop would see it again.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data lost by the server) carries no samples.
    if (data && s->on_data) s->on_data(data, bytes);
    // The fragment's memory is valid only until this call, so on_data has to use or copy the
    // samples before it returns.
    pa_stream_drop(stream);
  }
}

// The answer structs live on the caller's stack, which works because State::wait does not return
// while the operation is still running.
struct ServerAnswer {
  State *state;
  std::string default_source;
};

void on_server_info(pa_context *, const pa_server_info *info, void *user) {
  auto *a = static_cast<ServerAnswer *>(user);
  if (info && info->default_source_name) a->default_source = info->default_source_name;
  pa_threaded_mainloop_signal(a->state->loop, 0);
}

struct SourceAnswer {
  State *state;
  bool found = false;
  bool monitor = false;
  int error = 0;
};

// Called once per source with eol 0, then with a positive eol at the end, or a negative one on
// error. A lookup that succeeds thus comes here twice, and `found` keeps the first result.
void on_source_info(pa_context *c, const pa_source_info *info, int eol, void *user) {
  auto *a = static_cast<SourceAnswer *>(user);
  if (eol < 0) {
    a->error = pa_context_errno(c);
  } else if (info && !a->found) {
    a->found = true;
    a->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    a->state->sample = info->sample_spec;
    a->state->map = info->channel_map;
    // A map whose channel count differs from the sample spec would make pa_stream_new fail, so it
    // is set aside.
    a->state->have_map = pa_channel_map_valid(&info->channel_map) &&
                         info->channel_map.channels == info->sample_spec.channels;
  }
  pa_threaded_mainloop_signal(a->state->loop, 0);
}

struct SourceCount {
  State *state;
  int microphones = 0;  // sources that are no sink's monitor
  bool done = false;
};

void on_source_list(pa_context *, const pa_source_info *info, int eol, void *user) {
  auto *a = static_cast<SourceCount *>(user);
  if (eol != 0) {
    // An error leaves `done` false, so open_default does not take a partial count for the full
    // one.
    a->done = eol > 0;
  } else if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
    ++a->microphones;
  }
  pa_threaded_mainloop_signal(a->state->loop, 0);
}

struct CorkAnswer {
  State *state;
  int success = 0;
};

void on_cork(pa_stream *, int success, void *user) {
  auto *a = static_cast<CorkAnswer *>(user);
  a->success = success;
  pa_threaded_mainloop_signal(a->state->loop, 0);
}

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  pa_threaded_mainloop *loop_;
};

}  // namespace

InputDevice::InputDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputDevice::~InputDevice() = default;

const InputFormat &InputDevice::format() const { return state_->format; }

std::expected<std::unique_ptr<InputDevice>, Failure> InputDevice::open_default() {
  auto s = std::make_unique<State>();
  auto failure = [](FailureStep step, std::string cause) {
    return std::unexpected(Failure{step, std::move(cause)});
  };
  s->loop = pa_threaded_mainloop_new();
  if (!s->loop) return failure(FailureStep::open, "the sound server's client could not be created");
  pa_threaded_mainloop_set_name(s->loop, "recorder-pulse");
  s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), "Brenvik Translator");
  if (!s->context) return failure(FailureStep::open, "the sound server's client could not be created");
  // Up to the thread's start nothing else touches the state, so this part needs no lock.
  pa_context_set_state_callback(s->context, on_context_state, s.get());
  // Never start a sound server on the user's behalf: one that is not running is reported.
  if (pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return failure(FailureStep::open, error_text(pa_context_errno(s->context)));
  if (pa_threaded_mainloop_start(s->loop) < 0)
    return failure(FailureStep::open, "the sound server's client thread could not start");
  s->loop_started = true;

  // Declared after `s`, so on an early return it unlocks before the destructor of `s` frees the
  // loop.
  Locked lock(s->loop);
  // The connection may be ready before the lock is taken, so the state is checked before each
  // wait. The wait releases the lock while it sleeps, which lets the callbacks run.
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(s->context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return failure(FailureStep::open, error_text(s->context_errno()));
    pa_threaded_mainloop_wait(s->loop);
  }

  ServerAnswer server{s.get(), {}};
  if (!s->wait(pa_context_get_server_info(s->context, on_server_info, &server)) ||
      server.default_source.empty())
    return failure(FailureStep::no_device, "");
  s->source_name = server.default_source;

  SourceAnswer source{s.get()};
  if (!s->wait(pa_context_get_source_info_by_name(s->context, s->source_name.c_str(),
                                                  on_source_info, &source)))
    return failure(FailureStep::settings, error_text(s->context_errno()));
  if (!source.found) {
    // No error and no source, or "no such entity", both mean the named default does not exist.
    // Other codes are failures of the query itself.
    if (source.error == 0 || source.error == PA_ERR_NOENTITY) return failure(FailureStep::no_device, "");
    return failure(FailureStep::settings, error_text(source.error));
  }
  // The server falls back to a sink's monitor when it has no real source: that is what
  // the computer plays, not a microphone. Beside a microphone, a monitor as the default
  // was chosen by the user (a call's audio to transcribe) and is recorded.
  if (source.monitor) {
    SourceCount sources{s.get()};
    if (!s->wait(pa_context_get_source_info_list(s->context, on_source_list, &sources)) ||
        !sources.done)
      return failure(FailureStep::settings, error_text(s->context_errno()));
    // With a monitor as default and one USB microphone the count is 1 and the monitor is recorded;
    // with no microphone it is 0 and opening fails.
    if (sources.microphones == 0) return failure(FailureStep::no_device, "");
  }

  const Format f = classify(s->sample.format);
  s->format = InputFormat{s->sample.rate, s->sample.channels, f.kind, f.name};
  // The stream asks for the native-endian form of the source's own kind; the server
  // swaps bytes where the source's order differs.
  s->sample.format = f.native;
  return std::unique_ptr<InputDevice>(new InputDevice(std::move(s)));
}

std::expected<void, Failure> InputDevice::start(DataCallback on_data, ErrorCallback on_error) {
  State &s = *state_;
  Locked lock(s.loop);
  if (s.stream) return std::unexpected(Failure{FailureStep::start, "the stream is already running"});
  // Stored before the stream exists, so the first fragment already finds its receiver.
  s.on_data = std::move(on_data);
  s.on_error = std::move(on_error);

  s.stream = pa_stream_new(s.context, "Microphone", &s.sample, s.have_map ? &s.map : nullptr);
  if (!s.stream) return std::unexpected(Failure{FailureStep::open, error_text(s.context_errno())});
  pa_stream_set_state_callback(s.stream, on_stream_state, &s);
  pa_stream_set_read_callback(s.stream, on_stream_read, &s);

  // The value -1 leaves a field to the server, and tlength, prebuf and minreq matter for playback
  // only. For 48000 Hz stereo 16-bit sound, 20 ms is 960 frames of 4 bytes, so fragsize is 3840.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &s.sample));
  // ADJUST_LATENCY lets the server tune the source's latency to fragsize. Starting corked holds
  // the sound back until the uncork below, which separates a failure to open from a failure to
  // start.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(s.stream, s.source_name.c_str(), &attr, flags) < 0)
    return std::unexpected(Failure{FailureStep::open, error_text(s.context_errno())});
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s.stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st))
      return std::unexpected(Failure{FailureStep::open, error_text(s.context_errno())});
    pa_threaded_mainloop_wait(s.loop);
  }

  CorkAnswer cork{&s};
  if (!s.wait(pa_stream_cork(s.stream, 0, on_cork, &cork)) || !cork.success)
    return std::unexpected(Failure{FailureStep::start, error_text(s.context_errno())});
  // Set under the lock after the uncork succeeded; from here on the state callbacks report through
  // on_error.
  s.running = true;
  return {};
}

// Words the errors that State::report hands to on_error. Failures returned by open_default and
// start carry the library's own text from error_text instead.
std::string describe_error(int code) {
  switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return "The requested audio host is not available. The subsystem or daemon may not be "
             "installed or running.";
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return "The requested audio device is not available. It may have been disconnected.";
    case PA_ERR_BUSY:
      return "The requested device is temporarily busy. Another application or stream may be "
             "using it.";
    case PA_ERR_ACCESS:
      return "Permission denied. Grant the required access and retry.";
    case PA_ERR_INVALID:
      return "Invalid input or argument.";
    case PA_ERR_NOTSUPPORTED:
      return "The requested operation is not supported.";
    case PA_ERR_UNKNOWN:
      return "The audio backend returned an unclassified error.";
    case PA_OK:
      return "An error occurred.";
    default:
      return error_text(code);
  }
}

}  // namespace brenvik::pulse
