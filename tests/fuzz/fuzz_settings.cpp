// settings.json as anything may have left it: whatever the bytes, the reader answers
// without crashing, gives what the parser gives for the same bytes (the defaults past
// the size limit), and what it gives is written and read back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace brenvik;
  // A memory file keeps the run off the disk; the reader sees a regular file.
  static const int fd = ::memfd_create("fuzz_settings", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const Settings read = read_settings(path);
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const Settings parsed = size > SETTINGS_MAX_BYTES ? Settings{} : parse_settings_text(text);
  if (!(read == parsed)) __builtin_trap();
  if (!(parse_settings_text(settings_text(read)) == read)) __builtin_trap();
  return 0;
}
