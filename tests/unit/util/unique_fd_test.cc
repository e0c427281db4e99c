/*
 * Tests when UniqueFd closes its descriptor and when it hands it on. The tests note the raw
 * number, let ownership change, and then ask the kernel through IsOpen. The kernel may give a
 * closed number to the next open, so no descriptor may be opened between the expected close and
 * its check.
 */
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace corvane::util {
namespace {

// Whether `fd` is an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// EXPECT is used because ASSERT cannot return from a function with a result. If the open fails,
// the caller receives -1.
int OpenDevNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnDestruction) {
  // Declared outside the block so that the number outlives its owner.
  int fd;
  {
    const UniqueFd owner(OpenDevNull());
    fd = owner.Get();
    ASSERT_TRUE(owner);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFd, MoveLeavesTheSourceEmpty) {
  UniqueFd source(OpenDevNull());
  const int fd = source.Get();
  UniqueFd target(std::move(source));
  EXPECT_FALSE(source);
  EXPECT_EQ(source.Get(), -1);
  EXPECT_EQ(target.Get(), fd);
  EXPECT_TRUE(IsOpen(fd));

  // Assignment closes what the target held and takes the source's descriptor.
  UniqueFd other(OpenDevNull());
  const int otherFd = other.Get();
  other = std::move(target);
  EXPECT_FALSE(target);
  EXPECT_EQ(other.Get(), fd);
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_FALSE(IsOpen(otherFd));
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
  int fd;
  {
    UniqueFd owner(OpenDevNull());
    fd = owner.Release();
    EXPECT_FALSE(owner);
  }
  // The owner is gone but did not close the descriptor, so the test has to close it itself.
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetClosesTheOldDescriptorOnly) {
  UniqueFd owner(OpenDevNull());
  const int first = owner.Get();
  // Opened while the first is still open, so the two numbers must differ. After a close, the
  // kernel could hand out the same number again and the check on first would mislead.
  const int second = OpenDevNull();
  owner.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(owner.Get(), second);

  owner.Reset(second);  // its own descriptor again: still open
  EXPECT_TRUE(IsOpen(second));

  owner.Reset();
  EXPECT_FALSE(owner);
  EXPECT_FALSE(IsOpen(second));
}

TEST(UniqueFd, FailedOpenOwnsNothing) {
  // A failed open returns -1, the value that Get gives for an empty owner, so its result can be
  // wrapped before it is checked.
  const UniqueFd owner(::open("/nonexistent/corvane", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.Get(), -1);
  EXPECT_FALSE(UniqueFd());
}

}  // namespace
}  // namespace corvane::util
