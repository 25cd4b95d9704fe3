// WAV files picked by the user: whatever the bytes, the reader returns samples or an
// error, reads nothing past the file's end and allocates nothing the file cannot fill.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A memory file keeps the run off the disk; the reader sees a regular file.
  static const int fd = ::memfd_create("fuzz_wav", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto audio = brenvik::read_wav(path);
  if (audio) {
    // Every sample comes from at least one byte of the file.
    if (audio->samples.size() > size) __builtin_trap();
  } else if (audio.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
