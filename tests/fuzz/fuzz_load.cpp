// velmor_load on arbitrary bytes: the container parser, the kind decision and every
// load path behind it must refuse bad input without crashing.
#include <cstddef>
#include <cstdint>

#include "engine/velmor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  velmor_load(data, size);
  return 0;
}
