#include "pipeline/audio/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/little_endian.h"
#include "core/regular_file.h"
#include "core/unique_fd.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t HEADER_SIZE = WAV_PCM16_HEADER_SIZE;

void put_header(unsigned char *h, uint32_t rate, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 1);  // mono
  put32(h + 24, rate);
  put32(h + 28, rate * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

// `bytes` bytes of `in` from `in_offset` to `out` at `out_offset`: in the kernel where it
// can, through a buffer where the file systems cannot. 0 or the errno.
int copy_bytes(int in, uint64_t in_offset, int out, uint64_t out_offset, uint64_t bytes) {
  auto off_in = static_cast<loff_t>(in_offset);
  auto off_out = static_cast<loff_t>(out_offset);
  uint64_t left = bytes;
  while (left > 0) {
    const ssize_t moved = ::copy_file_range(
        in, &off_in, out, &off_out, static_cast<size_t>(std::min<uint64_t>(left, 1ull << 30)), 0);
    if (moved > 0) {
      left -= static_cast<uint64_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EPERM)
      return errno;
    break;  // not supported here, or the source ended early: the buffer says which
  }
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(left, 1u << 20)));
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    if (const int err = read_all_at(in, buffer.data(), n, static_cast<uint64_t>(off_in)); err != 0)
      return err < 0 ? EIO : err;
    if (const int err = write_all_at(out, buffer.data(), n, static_cast<uint64_t>(off_out));
        err != 0)
      return err;
    off_in += static_cast<loff_t>(n);
    off_out += static_cast<loff_t>(n);
    left -= n;
  }
  return 0;
}

// The whole file: header, samples, synced (the file is named only once the disk has
// it, so a power cut never leaves a named WAV with less in it). 0 or the errno.
int write_contents(int fd, const Pcm16Run &pcm, const WavNaming &naming) {
  unsigned char header[HEADER_SIZE];
  put_header(header, pcm.rate, static_cast<uint32_t>(pcm.samples * 2));
  if (const int err = write_all_at(fd, header, sizeof header, 0); err != 0) return err;
  if (const int err = copy_bytes(pcm.fd, pcm.offset, fd, HEADER_SIZE, pcm.samples * 2); err != 0)
    return err;
  return naming.sync ? naming.sync(fd) : sync_file(fd);
}

// Gives the first free numbered name to what `name_as` puts in place (0, EEXIST for a
// name that is taken, or another errno). A name something stands at is passed over
// before `before_naming` hears of it.
template <class NameAs>
std::expected<fs::path, int> take_free_name(const fs::path &folder, const std::string &stem,
                                            const WavNaming &naming, NameAs name_as) {
  for (int number = 1; number <= WAV_NAME_TRIES; ++number) {
    fs::path candidate = folder / numbered_wav_name(stem, number);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (naming.before_naming)
      if (const int err = naming.before_naming(number); err != 0) return std::unexpected(err);
    const int err = name_as(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

// The hidden-name way, for file systems without unnamed files (or a system without
// /proc to name one by).
std::expected<fs::path, int> write_hidden_then_rename(const Pcm16Run &pcm, const fs::path &folder,
                                                      const std::string &stem,
                                                      const WavNaming &naming) {
  auto temp = create_unique_file(folder, "." + stem + ".wav-", "", 0666);
  if (!temp) return std::unexpected(temp.error());
  auto &[fd, temp_path] = *temp;
  int err = write_contents(fd.get(), pcm, naming);
  fd = UniqueFd(-1);
  if (err == 0) {
    auto named = take_free_name(folder, stem, naming, [&](const fs::path &to) {
      return rename_noreplace(temp_path, to);
    });
    if (named) return named;
    err = named.error();
  }
  (void)::unlink(temp_path.c_str());
  return std::unexpected(err);
}

}  // namespace

std::string numbered_wav_name(const std::string &stem, int number) {
  if (number == 1) return stem + ".wav";
  return stem + " (" + std::to_string(number) + ").wav";
}

bool is_hidden_wav_temporary(const std::string &name, const std::string &stem) {
  const std::string prefix = "." + stem + ".wav-";
  if (name.size() != prefix.size() + UNIQUE_TAG_SIZE || !name.starts_with(prefix)) return false;
  return std::string_view(name).substr(prefix.size()).find_first_not_of(UNIQUE_TAG_LETTERS) ==
         std::string_view::npos;
}

std::expected<bool, int> is_pcm16_wav_of(int wav, const Pcm16Run &pcm) {
  struct stat st;
  if (::fstat(wav, &st) != 0) return std::unexpected(errno);
  if (pcm.samples > WAV_MAX_PCM16_SAMPLES ||
      static_cast<uint64_t>(st.st_size) != HEADER_SIZE + pcm.samples * 2)
    return false;
  unsigned char expected[HEADER_SIZE];
  unsigned char header[HEADER_SIZE];
  put_header(expected, pcm.rate, static_cast<uint32_t>(pcm.samples * 2));
  if (const int err = read_all_at(wav, header, sizeof header, 0); err != 0)
    return err < 0 ? false : std::expected<bool, int>(std::unexpected(err));
  if (std::memcmp(header, expected, HEADER_SIZE) != 0) return false;
  constexpr size_t BLOCK = 1 << 20;
  std::vector<unsigned char> ours(static_cast<size_t>(std::min<uint64_t>(pcm.samples * 2, BLOCK)));
  std::vector<unsigned char> theirs(ours.size());
  for (uint64_t done = 0; done < pcm.samples * 2;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(pcm.samples * 2 - done, BLOCK));
    if (const int err = read_all_at(pcm.fd, ours.data(), n, pcm.offset + done); err != 0)
      return std::unexpected(err < 0 ? EIO : err);
    if (const int err = read_all_at(wav, theirs.data(), n, HEADER_SIZE + done); err != 0)
      return err < 0 ? false : std::expected<bool, int>(std::unexpected(err));
    if (std::memcmp(ours.data(), theirs.data(), n) != 0) return false;
    done += n;
  }
  return true;
}

Result<fs::path> write_pcm16_wav(const Pcm16Run &pcm, const fs::path &folder,
                                 const std::string &stem, const WavNaming &naming) {
  if (pcm.samples > WAV_MAX_PCM16_SAMPLES) return fail("it is too long for one WAV file");
  const auto failed = [](int err) { return fail(system_reason(err)); };

  // Unnamed until whole: an end at any moment before the link leaves nothing behind.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
    auto written = write_hidden_then_rename(pcm, folder, stem, naming);
    if (!written) return failed(written.error());
    (void)sync_folder(folder);
    return *written;
  }
  if (const int err = write_contents(fd.get(), pcm, naming); err != 0) return failed(err);
  // Linking by the descriptor's /proc name needs no capability, and like any link it
  // refuses a name that exists.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  auto named = take_free_name(folder, stem, naming, [&](const fs::path &to) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
  });
  if (!named && named.error() == ENOENT) {
    fd = UniqueFd(-1);
    auto written = write_hidden_then_rename(pcm, folder, stem, naming);
    if (!written) return failed(written.error());
    named = std::move(written);
  }
  if (!named) return failed(named.error());
  (void)sync_folder(folder);
  return *named;
}

}  // namespace brenvik
