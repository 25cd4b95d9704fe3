// Files of the models folder and the data folder, opened so that whatever stands at
// their path cannot hold the caller: without blocking, and checked on the open
// descriptor to be a regular file before a byte is read. A FIFO, a device or a link to
// one would otherwise block a worker inside open or read for good (or, /dev/zero, read
// until memory runs out). A library that opens a file by its path gets the path only
// after `open_regular_file` accepted it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace brenvik {

enum class FileFault {
  not_regular,  // a FIFO, a device, a socket, or a link to one
  folder,
  too_large,    // larger than the reader's limit
  ended_early,  // ended before the size the file had when it was opened
  system,       // open, fstat or read failed for another reason: see `error_number`
};

struct FileError {
  FileFault fault = FileFault::system;
  int error_number = 0;

  // "not a regular file" (a folder too), "the file is too large", "could not read the
  // whole file", or the system's description of `error_number`.
  std::string text() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;  // as the open descriptor saw it
};

// The file at `path` open for reading, when it is a regular file (links followed) of at
// most `max_bytes`.
FileResult<RegularFile> open_regular_file(const std::filesystem::path &path,
                                          uint64_t max_bytes = UINT64_MAX);

// "the file is too large: {path}" (invalid UTF-8 in the path replaced): the cause given
// for a file refused for its size, whoever sets the limit.
std::string file_too_large_text(const std::filesystem::path &path);

// The file at `path` open for writing, emptied or made anew (mode 0666 less the umask),
// when what stands there is a regular file or nothing; never blocks on a FIFO.
FileResult<UniqueFd> create_regular_file(const std::filesystem::path &path);

// Every byte of `bytes` at the descriptor's offset, short and interrupted writes retried:
// 0, or the errno of the write that failed (the bytes before it stay written).
int write_all(int fd, std::string_view bytes);

// Every byte at `offset`, short and interrupted writes retried: 0 or the errno (the bytes
// before it stay written). The descriptor's own offset does not move.
int write_all_at(int fd, const void *bytes, size_t size, uint64_t offset);

// Exactly `size` bytes from `offset`, short and interrupted reads retried: 0, the errno,
// or -1 for a file that ends first.
int read_all_at(int fd, void *out, size_t size, uint64_t offset);

// fsync of the descriptor, interrupted calls retried: 0 or the errno.
int sync_file(int fd);

// fdatasync of the descriptor (its data and size, not its times), interrupted calls
// retried: 0 or the errno. Enough for a file that only grows or is written in place.
int sync_data(int fd);

// The system's description of `error_number` ("No space left on device").
std::string system_reason(int error_number);

// A new file named `prefix` + 8 random letters and digits (`UNIQUE_TAG_LETTERS`) +
// `suffix` in `folder`, open for reading and writing: the descriptor and its path, or
// the errno.
inline constexpr std::string_view UNIQUE_TAG_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t UNIQUE_TAG_SIZE = 8;
std::expected<std::pair<UniqueFd, std::filesystem::path>, int> create_unique_file(
    const std::filesystem::path &folder, const std::string &prefix, std::string_view suffix,
    mode_t mode);

// Puts `from` at `to` unless something is there already (EEXIST then): 0 or the errno.
// A file system without the no-replace rename still refuses to link over a file.
int rename_noreplace(const std::filesystem::path &from, const std::filesystem::path &to);

// fsync of `folder` itself, so that a name made, renamed or removed in it survives a
// power cut: 0 or the errno.
int sync_folder(const std::filesystem::path &folder);

// All bytes of the regular file at `path`: as many as its size said when it was opened.
// A file larger than `max_bytes` is refused before anything is read.
FileResult<std::vector<char>> read_whole_file(const std::filesystem::path &path,
                                              size_t max_bytes = SIZE_MAX);

// Whether some process holds a file open for writing, as a read lease tells it: the
// kernel grants one only while no descriptor of the file is open for writing. A copy
// written by hand is still being written while its writer holds it open, however long
// it pauses between pieces.
enum class LeaseAnswer {
  granted,      // nobody has it open for writing
  writers,      // some process has it open for writing (a network file system may also
                // say so when it has handed out no delegation)
  unavailable,  // no lease to be had: another owner's file without CAP_LEASE, a file
                // system without leases
};

// A read lease on a descriptor open read-only, given back when this goes. A writer that
// opens the file meanwhile waits until then; the kernel tells this process of it with
// SIGURG, whose default is to ignore it (SIGIO, the default signal of a lease, would end
// the process).
class ReadLease {
 public:
  explicit ReadLease(int fd);
  ~ReadLease();
  ReadLease(const ReadLease &) = delete;
  ReadLease &operator=(const ReadLease &) = delete;
  LeaseAnswer answer() const { return answer_; }

 private:
  int fd_;
  LeaseAnswer answer_;
};

}  // namespace brenvik
