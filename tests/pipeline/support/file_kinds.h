// What may stand where the program expects a regular file, for the tables of the file
// readers' tests: each kind made at a path on demand.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brenvik::testing {

enum class FileKind {
  fifo,           // nothing ever writes to it: a blocking open would wait for good
  dev_zero_link,  // a link to /dev/zero: a reader without a limit never reaches the end
  folder,
  unreadable,  // mode 000 (see run_without_read_override), bytes and all
  empty,
};

inline constexpr FileKind ALL_FILE_KINDS[] = {FileKind::fifo, FileKind::dev_zero_link,
                                              FileKind::folder, FileKind::unreadable,
                                              FileKind::empty};

std::string file_kind_name(FileKind kind);

// What an unreadable file holds when no file stood at its place before.
inline constexpr const char *UNREADABLE_TEXT = "{\"enabled\": false}";

// Replaces whatever stands at `path` with a thing of `kind`, creating its folders; an
// unreadable file is the regular file already there, its mode taken away, or a new one
// holding UNREADABLE_TEXT. Throws what the file system reports.
void make_file_kind(const std::filesystem::path &path, FileKind kind);

// A reader stuck in opening the FIFO at `path` is let go (it then reads an empty file).
// For a test that failed: without this, the stuck worker would hold the test binary.
void release_fifo(const std::filesystem::path &path);

// Runs `job` on a thread of its own and gives what it returns once it answers within
// 30 s. Nothing when it does not: a job stuck on the FIFO at `path` is let go first, so
// that its thread ends with the test that fails.
template <class Job>
std::optional<std::invoke_result_t<Job &>> answer_in_time(const std::filesystem::path &path,
                                                          Job &&job) {
  auto answer = std::async(std::launch::async, std::forward<Job>(job));
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    release_fifo(path);
    return std::nullopt;
  }
  return answer.get();
}

// Runs `body` on a thread that holds no right to read past a file's mode, and waits for
// it. Root reads a file of mode 000 all the same; this thread (and every thread it
// starts) has root's two capabilities for that dropped, so a test's unreadable file is
// unreadable also when the tests run as root. False, with `body` not run, when the
// thread could not drop them.
[[nodiscard]] bool run_without_read_override(const std::function<void()> &body);

// As `run_without_read_override`, for the right to take a lease on another owner's file:
// without it, a lease on such a file is refused whoever has it open.
[[nodiscard]] bool run_without_lease_override(const std::function<void()> &body);

}  // namespace brenvik::testing
