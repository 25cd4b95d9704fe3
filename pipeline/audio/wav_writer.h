// WAV files the program writes: 16-bit mono PCM taken from samples already on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

namespace brenvik {

// Samples as 16-bit little-endian PCM in an open file: `samples` of them from byte
// `offset` of `fd`, at `rate`.
struct Pcm16Run {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t samples = 0;
  uint32_t rate = 0;
};

// The most samples one WAV file holds: its RIFF size is 32 bits.
inline constexpr uint64_t WAV_MAX_PCM16_SAMPLES = (0xFFFF'FFFFull - 36) / 2;
// The header before the samples of every WAV `write_pcm16_wav` writes.
inline constexpr uint64_t WAV_PCM16_HEADER_SIZE = 44;
// How many of the numbered names a WAV tries before it gives up.
inline constexpr int WAV_NAME_TRIES = 10'000;

// The name a WAV of `stem` takes on its `number`th try: "{stem}.wav", then
// "{stem} (2).wav", "{stem} (3).wav" … up to `WAV_NAME_TRIES`.
std::string numbered_wav_name(const std::string &stem, int number);

// What happens around the naming of a WAV being written.
struct WavNaming {
  // Runs once the file is whole and synced, before it is tried under the `number`th name
  // (a name something already stands at is passed over without it): 0 to go on, or the
  // errno that ends the write with nothing named. A writer that must later know its own
  // WAV from one of the user's notes the name here.
  std::function<int(int number)> before_naming;
  // Asks the disk to keep the file's contents (empty: `sync_file`).
  std::function<int(int fd)> sync;
};

// Writes `pcm` as a WAV file in `folder` under the first of the numbered names that no
// entry of the folder uses, never replacing a file. The file is written whole and
// synced before it gets that name: unnamed where the file system allows (so an end in
// the middle leaves nothing), otherwise as a hidden ".{stem}.wav-XXXXXXXX" beside it
// (`is_hidden_wav_temporary`), removed on any failure. Its mode is 0666 less the umask,
// as for any file of the user's. Gives the path; a failure gives the system's reason.
Result<std::filesystem::path> write_pcm16_wav(const Pcm16Run &pcm,
                                              const std::filesystem::path &folder,
                                              const std::string &stem,
                                              const WavNaming &naming = {});

// Whether the file open at `wav` is exactly what `write_pcm16_wav` writes for `pcm`, its
// header and every sample; the errno when either cannot be read.
std::expected<bool, int> is_pcm16_wav_of(int wav, const Pcm16Run &pcm);

// Whether `name` is a hidden temporary `write_pcm16_wav` makes for `stem` where the
// file system cannot make unnamed files.
bool is_hidden_wav_temporary(const std::string &name, const std::string &stem);

}  // namespace brenvik
