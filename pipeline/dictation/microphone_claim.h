// One owner of the microphone at a time: the main window's recording or a dictation.
//
// Each side looks at the other's slot before it starts, but both slots are filled only
// after the device has opened, so two starts in the same moment could both pass their
// check. The claim is taken atomically before either starts and kept until its
// recording has stopped, so the second one is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace brenvik {

enum class MicrophoneOwner : uint8_t { none, main_window, dictation };

class MicrophoneClaim {
 public:
  // Takes the microphone for `who`; when another owner holds it, that owner.
  std::optional<MicrophoneOwner> try_claim(MicrophoneOwner who) {
    MicrophoneOwner expected = MicrophoneOwner::none;
    if (owner_.compare_exchange_strong(expected, who)) return std::nullopt;
    return expected;
  }
  // Gives the microphone back if `who` holds it.
  void release(MicrophoneOwner who) {
    MicrophoneOwner expected = who;
    owner_.compare_exchange_strong(expected, MicrophoneOwner::none);
  }
  MicrophoneOwner owner() const { return owner_.load(); }

 private:
  std::atomic<MicrophoneOwner> owner_{MicrophoneOwner::none};
};

}  // namespace brenvik
