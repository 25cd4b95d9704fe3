// The engine's own copy of a checkpoint image. 64-byte aligned, so that a tensor
// whose file offset is aligned is aligned in memory as well.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace velmor {

struct AlignedDelete {
  void operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t{64}); }
};

struct OwnedBytes {
  std::unique_ptr<uint8_t[], AlignedDelete> data;
  uint64_t size = 0;
};

// Copies `size` bytes; throws std::bad_alloc when the copy cannot be made.
inline OwnedBytes copy_bytes(const void *source, uint64_t size) {
  OwnedBytes bytes;
  bytes.data.reset(static_cast<uint8_t *>(::operator new[](size ? size : 1, std::align_val_t{64})));
  bytes.size = size;
  if (size) std::memcpy(bytes.data.get(), source, size);
  return bytes;
}

}  // namespace velmor
