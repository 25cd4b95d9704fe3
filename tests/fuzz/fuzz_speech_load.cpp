// velmor_load on mutations of complete speech checkpoints: the container, the speech
// layout, the binding's conversions and plans, and the vocabulary must refuse bad
// input without crashing, undefined behaviour or runaway allocations.
#include <cstddef>
#include <cstdint>

#include "engine/velmor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  velmor_load(data, size);
  return 0;
}
