// The microphone on the sound server's default source, for the main window's recordings
// and the dictation.
#include <algorithm>
#include <utility>

#include "pipeline/audio/capture.h"
#include "pipeline/audio/recorder.h"
#include "platform/pulse/pulse_input.h"

namespace brenvik {

namespace {

constexpr const char *kNoMicrophone =
    "No microphone found. Connect one, or check the input device in your sound settings.";
constexpr const char *kCannotOpen =
    "could not open the microphone. Check that the sound server is running and that the input "
    "device is not blocked.";

// Ties the device's lifetime to the CaptureStream its owner holds: destroying that destroys the
// device.
class PulseCaptureStream : public CaptureStream {
 public:
  explicit PulseCaptureStream(std::unique_ptr<pulse::InputDevice> device)
      : device_(std::move(device)) {}

 private:
  std::unique_ptr<pulse::InputDevice> device_;
};

// Turns the step that failed into the message to show. A missing device carries no cause; the
// other steps attach the one reported.
Error opening_error(const pulse::Failure &f) {
  switch (f.step) {
    case pulse::FailureStep::no_device:
      return Error(kNoMicrophone);
    case pulse::FailureStep::settings:
      return Error("could not read the microphone's settings", {f.cause});
    case pulse::FailureStep::open:
      return Error(kCannotOpen, {f.cause});
    case pulse::FailureStep::start:
      return Error("could not start the microphone", {f.cause});
  }
  // A step value outside the cases above is reported like a failed open.
  return Error(kCannotOpen, {f.cause});
}

// An empty result makes open_source refuse the device before it builds callbacks or starts it.
std::optional<CaptureFormat> capture_format(pulse::SampleKind kind) {
  switch (kind) {
    case pulse::SampleKind::f32:
      return CaptureFormat::f32;
    case pulse::SampleKind::i16:
      return CaptureFormat::i16;
    case pulse::SampleKind::i32:
      return CaptureFormat::i32;
    case pulse::SampleKind::other:
      break;
  }
  return std::nullopt;
}

// Opens the default source and starts it with the callbacks that `make` builds for
// its format and channel count.
template <class MakeCallbacks>
Result<OpenedMicrophone> open_source(MakeCallbacks make) {
  auto device = pulse::InputDevice::open_default();
  if (!device) return fail(opening_error(device.error()));
  // Read before the callbacks are built, because they fix the sample kind and channel count when
  // created.
  const pulse::InputFormat format = (*device)->format();
  const auto kind = capture_format(format.kind);
  // make has not run here, so the chunk sender is still the opener's own parameter and is
  // destroyed when that call ends.
  if (!kind) return fail("unsupported microphone sample format " + format.name);
  // A device that reports 0 channels is treated as mono.
  const uint32_t channels = std::max<uint32_t>(format.channels, 1);
  // Call make just once: its lambdas move the sender and app handle out of the opener's
  // parameters, so a second call would get moved-from values.
  auto [on_data, on_error] = make(*kind, channels);
  if (auto started = (*device)->start(std::move(on_data), std::move(on_error)); !started)
    return fail(opening_error(started.error()));
  // Moving the unique_ptr does not move the started device itself. The rate is the device's own;
  // nothing is resampled here.
  return OpenedMicrophone{std::make_unique<PulseCaptureStream>(std::move(*device)), format.rate};
}

}  // namespace

Result<OpenedMicrophone> open_microphone(ChunkSender chunks, AppHandle app) {
  return open_source([&](CaptureFormat kind, uint32_t channels) {
    // The callback owns its state, so the sender and the mono buffer live as long as it does. It
    // is mutable because each buffer rewrites state.mono.
    pulse::DataCallback on_data = [state = CaptureState{std::move(chunks), {}, channels},
                                   kind](const void *data, size_t bytes) mutable {
      switch (kind) {
        case CaptureFormat::f32:
          // The span counts whole samples: 4096 bytes of f32 are 1024 samples, which two channels
          // mix to 512 mono values.
          send_mono_chunk(state, {static_cast<const float *>(data), bytes / sizeof(float)});
          break;
        case CaptureFormat::i16:
          on_input_i16(state, {static_cast<const int16_t *>(data), bytes / sizeof(int16_t)});
          break;
        case CaptureFormat::i32:
          on_input_i32(state, {static_cast<const int32_t *>(data), bytes / sizeof(int32_t)});
          break;
      }
    };
    // The app handle is free to move here because the data callback does not use it. With a null
    // handle the error is dropped.
    pulse::ErrorCallback on_error = [app = std::move(app)](const std::string &text) {
      if (app) report_stream_error(*app, text);
    };
    return std::pair{std::move(on_data), std::move(on_error)};
  });
}

Result<OpenedMicrophone> open_dictation_microphone(ChunkSender chunks, AppHandle app,
                                                   std::chrono::steady_clock::time_point level_from) {
  return open_source([&](CaptureFormat kind, uint32_t channels) {
    // No switch on the format is needed, since on_dictation_input takes the kind and raw bytes.
    // level_from becomes the state's last_level.
    pulse::DataCallback on_data =
        [state = DictationCaptureState{std::move(app), std::move(chunks), level_from, {}, channels},
         kind](const void *data, size_t bytes) mutable {
          on_dictation_input(state, kind, data, bytes);
        };
    // The widget's phases come from the dictation itself, which sees the chunk channel
    // close; a failing stream is not reported from here.
    pulse::ErrorCallback on_error = [](const std::string &) {};
    return std::pair{std::move(on_data), std::move(on_error)};
  });
}

}  // namespace brenvik
