// The sound server's default input, opened at its own rate, channel count and format. A
// default source that is a sink's monitor is refused when the server has no other kind of
// source (its fallback, not a microphone); beside a microphone it was the user's choice
// and is recorded.
//
//   auto device = pulse::InputDevice::open_default();   // connect, find the source
//   if (device) device.value()->start(on_data, on_error);  // stream runs until destroyed
//
// Callbacks run on the sound server's own client thread. Destroying the device stops the
// stream first, so no callback runs once the destructor has returned; then the callbacks
// themselves are destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brenvik::pulse {

enum class SampleKind { f32, i16, i32, other };

struct InputFormat {
  uint32_t rate = 0;
  uint32_t channels = 0;
  SampleKind kind = SampleKind::other;
  // I8, I16, I24, I32, U8, F32, F64 ... for the source's own format.
  std::string name;
};

enum class FailureStep {
  no_device,  // no server default source to be found, or only a sink's monitor
  settings,   // the source's configuration could not be read
  open,       // the server or the stream could not be reached
  start,      // the stream could not be started
};

struct Failure {
  FailureStep step;
  std::string cause;
};

// One buffer of interleaved samples in the native-endian form of the format's kind.
using DataCallback = std::move_only_function<void(const void *data, size_t bytes)>;
// The running stream failed; the text describes why.
using ErrorCallback = std::move_only_function<void(const std::string &text)>;

class InputDevice {
 public:
  static std::expected<std::unique_ptr<InputDevice>, Failure> open_default();
  ~InputDevice();
  InputDevice(const InputDevice &) = delete;
  InputDevice &operator=(const InputDevice &) = delete;

  const InputFormat &format() const;
  // Opens and starts the record stream; callable once, and only when format().kind is
  // not `other`.
  std::expected<void, Failure> start(DataCallback on_data, ErrorCallback on_error);

  struct State;

 private:
  explicit InputDevice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The description of a server error code in the form the microphone texts use.
std::string describe_error(int pulse_error);

}  // namespace brenvik::pulse
