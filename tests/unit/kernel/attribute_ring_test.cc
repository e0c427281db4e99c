#include "kernel/attribute_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "util/unique_fd.h"

namespace corvane::kernel {
namespace {

// Each descriptor's answer through the ring is the one read(2) gives: bytes
// from the file's position, or its error. An empty pipe, which the ring would
// poll for ever, fails the batch after its deadline, and the ring still reads.
TEST(ReadFilesAtOnce, AnswersAsReadDoesForEachDescriptor) {
  if (auto ring = CheckAttributeRing(); !ring) GTEST_SKIP() << "no io_uring here";
  test::TempDir dir;
  test::WriteFile(dir.File("mtu"), "1500\n");
  test::WriteFile(dir.File("long"), std::string(300, 'x'));
  util::UniqueFd mtu(::open(dir.File("mtu").c_str(), O_RDONLY | O_CLOEXEC));
  util::UniqueFd longFile(::open(dir.File("long").c_str(), O_RDONLY | O_CLOEXEC));
  util::UniqueFd folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int full[2];
  int empty[2];
  ASSERT_EQ(::pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(empty, O_CLOEXEC | O_NONBLOCK), 0);
  const util::UniqueFd fullRead(full[0]), fullWrite(full[1]), emptyRead(empty[0]),
      emptyWrite(empty[1]);
  ASSERT_EQ(::write(fullWrite.Get(), "up\n", 3), 3);
  ASSERT_TRUE(mtu && longFile && folder);
  // A position already moved is where the read starts, as for read(2).
  ASSERT_EQ(::lseek(longFile.Get(), 250, SEEK_SET), 250);

  constexpr size_t kSize = 128;
  const std::vector<int> fds = {mtu.Get(), longFile.Get(), folder.Get(), fullRead.Get(), 9999};
  std::array<char, kMaxBatchReads * kSize> buffers{};
  std::vector<int> results(fds.size(), 12345);
  ASSERT_TRUE(ReadFilesAtOnce(fds, buffers.data(), kSize, results));
  const auto text = [&](size_t i) {
    return std::string(buffers.data() + i * kSize, results[i] > 0 ? results[i] : 0);
  };
  EXPECT_EQ(results[0], 5);
  EXPECT_EQ(text(0), "1500\n");
  EXPECT_EQ(results[1], 50);
  EXPECT_EQ(text(1), std::string(50, 'x'));
  EXPECT_EQ(results[2], -EISDIR);
  EXPECT_EQ(results[3], 3);
  EXPECT_EQ(text(3), "up\n");
  EXPECT_EQ(results[4], -EBADF);
  // Each file was read once, from where it stood.
  char rest[8];
  EXPECT_EQ(::read(mtu.Get(), rest, sizeof rest), 0);

  const std::vector<int> waiting = {emptyRead.Get()};
  EXPECT_FALSE(ReadFilesAtOnce(waiting, buffers.data(), kSize, results));
  ASSERT_EQ(::lseek(mtu.Get(), 0, SEEK_SET), 0);
  const std::vector<int> again = {mtu.Get()};
  ASSERT_TRUE(ReadFilesAtOnce(again, buffers.data(), kSize, results));
  EXPECT_EQ(text(0), "1500\n");
}

}  // namespace
}  // namespace corvane::kernel
