// Placeholder until the sound-server capture lands.
#include "pipeline/audio/recorder.h"

namespace brenvik {

Result<OpenedMicrophone> open_microphone(ChunkSender, AppHandle) {
  return fail("No microphone found. Connect one, or check the input device in your sound settings.");
}

}  // namespace brenvik
