/*
 * Puts unusual things at a path where a reader expects a regular file, and runs code on a thread
 * stripped of chosen capabilities so that file modes and lease rules bind it even under root. The
 * FIFO kind can leave a reader blocked in open, which release_fifo undoes.
 */
#include "tests/pipeline/support/file_kinds.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

std::string file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::fifo:
      return "fifo";
    case FileKind::dev_zero_link:
      return "link to /dev/zero";
    case FileKind::folder:
      return "folder";
    case FileKind::unreadable:
      return "unreadable file";
    case FileKind::empty:
      return "empty file";
  }
  return "?";
}

void make_file_kind(const std::filesystem::path &path, FileKind kind) {
  // Must return before remove_all below, or the bytes already in the file would be lost.
  if (kind == FileKind::unreadable && std::filesystem::is_regular_file(path)) {
    std::filesystem::permissions(path, std::filesystem::perms::none);
    return;
  }
  // mkfifo and create_symlink fail on a name that exists; an old link is removed itself, not its
  // target.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case FileKind::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category());
      break;
    case FileKind::dev_zero_link:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case FileKind::folder:
      std::filesystem::create_directory(path);
      break;
    case FileKind::unreadable:
      write_file(path, UNREADABLE_TEXT);
      // The mode goes last, since the write needs permission to open the file.
      std::filesystem::permissions(path, std::filesystem::perms::none);
      break;
    case FileKind::empty:
      write_file(path, "");
      break;
  }
}

void release_fifo(const std::filesystem::path &path) {
  // Opening the write end wakes a reader waiting in open, and closing it gives that reader end of
  // file. With O_NONBLOCK the open fails at once when there is no reader, instead of waiting for
  // one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

namespace {

// Capabilities belong to a thread, and a thread starts with its creator's: the raw call
// changes this thread alone (the C library's wrappers of the id calls would change all).
bool drop_capabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capabilities are spread over 32-bit words: CAP_LEASE, 28, is bit 28 of word 0. The other bits
  // keep what capget read.
  for (int cap : caps) data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool run_without(std::initializer_list<int> caps, const std::function<void()> &body) {
  bool dropped = false;
  // The join makes `dropped` ready to read and keeps the captured references alive. `body` must
  // not throw, as an exception leaving a thread ends the process.
  std::thread([&] {
    dropped = drop_capabilities(caps);
    if (dropped) body();
  }).join();
  return dropped;
}

}  // namespace

bool run_without_read_override(const std::function<void()> &body) {
  return run_without({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, body);
}

bool run_without_lease_override(const std::function<void()> &body) {
  return run_without({CAP_LEASE}, body);
}

}  // namespace brenvik::testing
