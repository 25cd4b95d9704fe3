#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

UniqueFd open_for_reading(const std::filesystem::path &path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(ReadLease, TellsWhetherTheFileIsOpenForWriting) {
  testing::TempDir dir;
  const auto path = dir / "copy";
  testing::write_file(path, "half");
  const auto reader = open_for_reading(path);
  ASSERT_GE(reader.get(), 0);
  EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::granted);
  EXPECT_EQ(::fcntl(reader.get(), F_GETLEASE), F_UNLCK);  // given back: no writer waits
  {
    UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::writers);
    ASSERT_EQ(::write(writer.get(), " more", 5), 5);
    EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::writers);
  }
  EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::granted);

  // Another owner's file: only the right to lease any file would tell, open or not.
  if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away";
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  ASSERT_TRUE(testing::run_without_lease_override([&] {
    EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::unavailable);
    writer = UniqueFd(-1);
    EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::unavailable);
  }));
  EXPECT_EQ(ReadLease(reader.get()).answer(), LeaseAnswer::granted);
}

// A writer that opens the file while the lease is held makes the kernel signal the
// holder; the signal of a lease by default (SIGIO) would end this test program.
TEST(ReadLease, AWriterThatOpensWhileItIsHeldWaitsForItAndTheHolderLives) {
  testing::TempDir dir;
  const auto path = dir / "copy";
  testing::write_file(path, "half");
  const auto reader = open_for_reading(path);
  ASSERT_GE(reader.get(), 0);
  std::optional<ReadLease> lease(std::in_place, reader.get());
  ASSERT_EQ(lease->answer(), LeaseAnswer::granted);
  auto writer = std::async(std::launch::async, [&] {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd.get() >= 0 && ::write(fd.get(), " more", 5) == 5;
  });
  // The lease is being broken: the writer's open has reached the kernel, which has
  // signalled this process.
  ASSERT_TRUE(
      testing::wait_until([&] { return ::fcntl(reader.get(), F_GETLEASE) == F_UNLCK; }, 20s));
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  lease.reset();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(testing::read_file(path), "half more");
}

}  // namespace
}  // namespace brenvik
