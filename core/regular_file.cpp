/*
 * Opens, reads, writes, names and syncs files through raw descriptors, reporting failures as
 * values. Opening for reading or for writing goes through one checked open, which looks at the
 * descriptor before handing it out with its size. The transfer loops go on after short or
 * interrupted calls until all bytes are through. A caller that wants a new file to appear whole
 * can create it under a unique name, write it, sync it, rename it and then sync the folder.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "core/json_text.h"

namespace brenvik {

std::string FileError::text() const {
  switch (fault) {
    case FileFault::not_regular:
    case FileFault::folder:
      return "not a regular file";
    case FileFault::too_large:
      return "the file is too large";
    case FileFault::ended_early:
      return "could not read the whole file";
    case FileFault::system:
      break;
  }
  return system_reason(error_number);
}

namespace {

std::unexpected<FileError> failed(FileFault fault, int error_number = 0) {
  return std::unexpected(FileError{fault, error_number});
}

FileFault kind_fault(mode_t mode) {
  return S_ISDIR(mode) ? FileFault::folder : FileFault::not_regular;
}

// Opens without blocking and checks on the descriptor that a regular file was opened.
FileResult<RegularFile> open_checked(const std::filesystem::path &path, int flags) {
  // O_NOCTTY keeps a terminal at this path from becoming the controlling one. The mode counts only
  // when `flags` has O_CREAT.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    // Saved first, because the `stat` below may overwrite `errno`.
    const int err = errno;
    // A socket, a FIFO nobody reads (for writing), or a device whose driver refuses a
    // non-blocking open fails here; it is still the wrong kind of file, not a permission
    // or disk problem.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return failed(kind_fault(st.st_mode));
    return failed(FileFault::system, err);
  }
  struct stat st;
  // Asking the descriptor rather than the path means the answer holds for the file opened, even if
  // the name has since been given to another.
  if (::fstat(fd.get(), &st) != 0) return failed(FileFault::system, errno);
  if (!S_ISREG(st.st_mode)) return failed(kind_fault(st.st_mode));
  return RegularFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

FileResult<RegularFile> open_regular_file(const std::filesystem::path &path, uint64_t max_bytes) {
  auto file = open_checked(path, O_RDONLY);
  if (file && file->size > max_bytes) return failed(FileFault::too_large);
  return file;
}

std::string file_too_large_text(const std::filesystem::path &path) {
  return "the file is too large: " + to_valid_utf8(path.string());
}

FileResult<UniqueFd> create_regular_file(const std::filesystem::path &path) {
  // Opening a FIFO without a reader fails at once with ENXIO here, and the `stat` in
  // `open_checked` turns that into `not_regular`.
  auto file = open_checked(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::unexpected(file.error());
  return std::move(file->fd);
}

FileResult<std::vector<char>> read_whole_file(const std::filesystem::path &path, size_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd.get();
  // The size from the open fixes how much is read: bytes appended later are left out, and a file
  // that shrinks meanwhile ends in `ended_early`.
  std::vector<char> bytes(static_cast<size_t>(file->size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(FileFault::system, errno);
    }
    if (got == 0) return failed(FileFault::ended_early);
    done += static_cast<size_t>(got);
  }
  return bytes;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing sets no `errno` and would repeat for ever, so it counts as an I/O
    // error.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int write_all_at(int fd, const void *bytes, size_t size, uint64_t offset) {
  const auto *from = static_cast<const unsigned char *>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t put = ::pwrite(fd, from + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

int read_all_at(int fd, void *out, size_t size, uint64_t offset) {
  auto *to = static_cast<unsigned char *>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Errno values are positive, so -1 cannot be mistaken for one.
    if (got == 0) return -1;
    done += static_cast<size_t>(got);
  }
  return 0;
}

namespace {

std::string random_tag() {
  unsigned char bytes[UNIQUE_TAG_SIZE] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only the names' uniqueness rests on this, and O_EXCL checks that anyway.
    const auto t = static_cast<uint64_t>(::getpid()) * 0x9E37'79B9'7F4A'7C15ull ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bytes));
    // Copies as many bytes as the tag has, so UNIQUE_TAG_SIZE must not exceed the 8 bytes of `t`.
    std::memcpy(bytes, &t, sizeof bytes);
  }
  std::string tag;
  // Byte 40 gives index 4, the letter "e". 256 is not a multiple of 36, so the first four letters
  // come up slightly more often, which uniqueness can bear.
  for (unsigned char b : bytes) tag += UNIQUE_TAG_LETTERS[b % UNIQUE_TAG_LETTERS.size()];
  return tag;
}

}  // namespace

std::expected<std::pair<UniqueFd, std::filesystem::path>, int> create_unique_file(
    const std::filesystem::path &folder, const std::string &prefix, std::string_view suffix,
    mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = folder / (prefix + random_tag() + std::string(suffix));
    // O_EXCL makes the check for an existing name and the creation one step, and it also refuses a
    // symbolic link standing there.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() >= 0) return std::pair{std::move(fd), std::move(path)};
    // Only a name already taken is worth another tag; a missing folder or a full disk would fail
    // the same way each time.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

int rename_noreplace(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // `link` also fails with EEXIST when the target exists, so the fallback keeps the no-replace
  // rule. Until the unlink, the file has both names.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}

int sync_file(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

int sync_data(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

std::string system_reason(int error_number) { return std::strerror(error_number); }

int sync_folder(const std::filesystem::path &folder) {
  // The parent path of a bare file name is empty and stands for the current directory.
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return sync_file(fd.get());
}

// The signal is chosen before the lease is taken, so a writer arriving right after the grant
// cannot trigger the default SIGIO. EAGAIN means the file is open for writing; other failures
// leave the answer `unavailable`.
ReadLease::ReadLease(int fd) : fd_(fd), answer_(LeaseAnswer::unavailable) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    answer_ = LeaseAnswer::granted;
  else if (errno == EAGAIN)
    answer_ = LeaseAnswer::writers;
}

// The descriptor is borrowed, not closed here, so its owner must keep it open until this has run.
ReadLease::~ReadLease() {
  if (answer_ == LeaseAnswer::granted) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

}  // namespace brenvik
