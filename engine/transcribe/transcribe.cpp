#include "engine/transcribe/transcribe.h"

#include "engine/engine_state.h"

namespace velmor {

// The decoder is not built yet; a speech model cannot be loaded, so these are only
// reached once binding exists.
int transcribe_audio(const float *, int32_t, int32_t, const char *, bool, char *, int32_t) {
  last_error = "no speech model loaded; pass a Brenvik .qelt to velmor_load";
  return -1;
}

int stream_transcribe_process(const float *, int32_t, int32_t, const char *, char *, int32_t) {
  last_error = "no speech model loaded; pass a Brenvik .qelt to velmor_load";
  return -1;
}

int stream_transcribe_stop(char *, int32_t) {
  last_error = "no speech model loaded; pass a Brenvik .qelt to velmor_load";
  return -1;
}

}  // namespace velmor
