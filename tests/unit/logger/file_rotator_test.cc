#include "logger/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace corvane::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;

class FileRotatorTest : public testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  FileRotator::Clock Clock() { return clock_.Fn(); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string B(int i) const { return base_ + "." + std::to_string(i); }

  test::TempDir tmp_;
  const fs::path dir_{tmp_.Path()};
  const std::string base_ = (dir_ / "corvane.log").string();
  test::FakeSystemClock clock_{std::chrono::system_clock::now()};
  mode_t oldMask_ = 0;
};

TEST_F(FileRotatorTest, FirstWriteCreatesFileAndMissingDirectories) {
  const std::string base = (dir_ / "a" / "b" / "corvane.log").string();
  FileRotator w(base, 100, hours(1), Clock());
  ASSERT_TRUE(fs::is_directory(dir_ / "a" / "b"));  // made at construction
  EXPECT_FALSE(fs::exists(base));                   // the file waits for the first line
  EXPECT_EQ((fs::status(dir_ / "a").permissions() & fs::perms::all), fs::perms(0755));

  ASSERT_EQ(*w.Write("one\n"), 4u);
  ASSERT_EQ(*w.Write("two\n"), 4u);
  EXPECT_EQ(Read(base), "one\ntwo\n");
  EXPECT_EQ((fs::status(base).permissions() & fs::perms::all), fs::perms(0644));  // 0666 & ~022
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedAndRotatesOnceItPassesTheLimit) {
  {
    const int fd = ::open(base_.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, 8'000'000), 0);
    ::close(fd);
  }
  FileRotator w(base_, 10'000'000, hours(1), Clock());
  const std::string line(999, 'x');
  // 2000 lines bring the file to exactly the limit, which does not rotate.
  for (int i = 0; i < 2001; ++i) ASSERT_TRUE(w.Write(line + "\n")) << i;
  EXPECT_FALSE(fs::exists(B(1)));
  EXPECT_EQ(fs::file_size(base_), 10'001'000u);
  // The line that finds the file too large goes to the next one.
  ASSERT_TRUE(w.Write("next\n"));
  EXPECT_EQ(fs::file_size(B(1)), 10'001'000u);
  EXPECT_EQ(Read(base_), "next\n");
}

TEST_F(FileRotatorTest, RotationShiftsNumberedFilesAndDeletesTheOldest) {
  Put(base_, "0");
  for (int i = 1; i <= 4; ++i) Put(B(i), std::to_string(i));
  FileRotator w(base_, 0, hours(1), Clock());  // one byte is above the limit
  ASSERT_TRUE(w.Write("line\n"));
  EXPECT_EQ(Read(base_), "line\n");
  EXPECT_EQ(Read(B(1)), "0");
  EXPECT_EQ(Read(B(2)), "1");
  EXPECT_EQ(Read(B(3)), "2");
  EXPECT_EQ(Read(B(4)), "3");
  EXPECT_FALSE(fs::exists(B(5)));
}

TEST_F(FileRotatorTest, GapsInTheNumberingAreNotClosed) {
  Put(base_, "0");
  Put(B(1), "1");
  Put(B(3), "3");
  FileRotator w(base_, 0, hours(1), Clock());
  ASSERT_TRUE(w.Write("line\n"));
  EXPECT_EQ(Read(B(1)), "0");
  EXPECT_EQ(Read(B(2)), "1");
  EXPECT_FALSE(fs::exists(B(3)));
  EXPECT_EQ(Read(B(4)), "3");
}

TEST_F(FileRotatorTest, AgeZeroRotatesBeforeEveryWrite) {
  FileRotator w(base_, 1'000'000, nanoseconds(0), Clock());
  for (const char* line : {"1\n", "2\n", "3\n"}) {
    ASSERT_TRUE(w.Write(line));
    clock_.Advance(nanoseconds(1));
  }
  EXPECT_EQ(Read(base_), "3\n");
  EXPECT_EQ(Read(B(1)), "2\n");
  EXPECT_EQ(Read(B(2)), "1\n");
  EXPECT_FALSE(fs::exists(B(3)));
}

TEST_F(FileRotatorTest, AgeCountsFromModificationTimeOfAFileFoundAtOpen) {
  Put(base_, "old\n");
  const auto setMtime = [&](TimePoint t) {
    const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), times, 0), 0);
  };
  setMtime(clock_.Now() - hours(23));
  {
    FileRotator young(base_, 1'000'000, hours(24), Clock());
    ASSERT_TRUE(young.Write("a\n"));
  }
  EXPECT_EQ(Read(base_), "old\na\n");
  EXPECT_FALSE(fs::exists(B(1)));

  setMtime(clock_.Now() - hours(25));
  FileRotator old(base_, 1'000'000, hours(24), Clock());
  ASSERT_TRUE(old.Write("b\n"));
  EXPECT_EQ(Read(B(1)), "old\na\n");
  EXPECT_EQ(Read(base_), "b\n");

  // The new file's age counts from its creation: strictly more than the limit.
  clock_.Advance(hours(24));
  ASSERT_TRUE(old.Write("c\n"));
  EXPECT_EQ(Read(base_), "b\nc\n");
  clock_.Advance(nanoseconds(1));
  ASSERT_TRUE(old.Write("d\n"));
  EXPECT_EQ(Read(base_), "d\n");
  EXPECT_EQ(Read(B(1)), "b\nc\n");
}

// A file may carry any time stamp; one beyond the range of the nanosecond
// clock is clamped, not overflowed.
TEST_F(FileRotatorTest, TimeStampsFarFromNowDoNotBreakTheAgeTest) {
  const hours century(24 * 365 * 100);
  Put(base_, "future\n");
  const timespec farFuture[2] = {{1'000'000'000'000, 0}, {1'000'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), farFuture, 0), 0);
  {
    FileRotator w(base_, 1'000'000, century, Clock());
    ASSERT_TRUE(w.Write("y\n"));  // younger than its limit: appended
  }
  EXPECT_EQ(Read(base_), "future\ny\n");

  const timespec farPast[2] = {{-200'000'000'000, 0}, {-200'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base_.c_str(), farPast, 0), 0);
  FileRotator w(base_, 1'000'000, century, Clock());
  ASSERT_TRUE(w.Write("z\n"));  // older than its limit: rotated
  EXPECT_EQ(Read(B(1)), "future\ny\n");
  EXPECT_EQ(Read(base_), "z\n");
}

TEST_F(FileRotatorTest, FailedOpenIsReportedAndRetriedWithTheNextLine) {
  const fs::path blocker = dir_ / "blocker";
  Put(blocker.string(), "");
  const std::string base = (blocker / "corvane.log").string();
  FileRotator w(base, 100, hours(1), Clock());
  const auto failed = w.Write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stat " + base + ": not a directory");

  fs::remove(blocker);
  fs::create_directory(blocker);
  ASSERT_TRUE(w.Write("kept\n"));
  EXPECT_EQ(Read(base), "kept\n");
}

TEST_F(FileRotatorTest, EmptyPathFailsEveryWrite) {
  FileRotator w("", 100, hours(1), Clock());
  for (int i = 0; i < 2; ++i) {
    const auto failed = w.Write("x\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "open : no such file or directory");
  }
}

TEST_F(FileRotatorTest, FifoWithoutReaderFailsInsteadOfHanging) {
  ASSERT_EQ(::mkfifo(base_.c_str(), 0644), 0);
  FileRotator w(base_, 100, hours(1), Clock());
  const auto failed = w.Write("x\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "open " + base_ + ": no such device or address");
}

// The ways a directory refuses a rotation. A read-only directory stops root
// only through its file-system user, so those writes run on a thread of their
// own as nobody (setfsuid changes the calling thread only).
struct Refusal {
  std::string name;
  std::function<void()> refuse;
  std::function<void()> allow;
  bool asNobody = false;
  std::string report;  // the first failure, as standard error shows it
};

void AsNobody(bool nobody, const std::function<void()>& f) {
  if (!nobody) return f();
  std::thread([&] {
    if (::geteuid() == 0) ::setfsuid(65534);
    f();
  }).join();
}

// A rotation that fails keeps its line in the active file, reports once for
// the whole run, and is tried again by the next write that finds the file due.
TEST_F(FileRotatorTest, FailedRotationKeepsTheLineAndIsRetriedAtTheNextWrite) {
  fs::permissions(dir_, fs::perms(0755));  // nobody must reach the directory
  const std::vector<Refusal> refusals = {
      {"read-only directory", [&] { fs::permissions(dir_, fs::perms(0555)); },
       [&] { fs::permissions(dir_, fs::perms(0755)); }, true,
       "Failed to write to log, rename " + base_ + " " + B(1) + ": permission denied\n"},
      {"oldest file cannot be removed", [&] { fs::create_directories(B(4) + "/full"); },
       [&] { fs::remove_all(B(4)); }, false,
       "Failed to write to log, remove " + B(4) + ": directory not empty\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    for (int i = 1; i <= 4; ++i) fs::remove_all(B(i));
    fs::remove(base_);
    auto err = std::make_shared<test::Captured>();
    test::CaptureWriter errWriter(err);
    FileRotator w(base_, 0, hours(1), Clock(), &errWriter);
    ASSERT_TRUE(w.Write("a\n"));  // creates the file; an empty file is not above 0 bytes

    r.refuse();
    AsNobody(r.asNobody, [&] {
      for (const char* line : {"b\n", "c\n", "d\n"}) EXPECT_TRUE(w.Write(line));
    });
    EXPECT_EQ(Read(base_), "a\nb\nc\nd\n");
    EXPECT_EQ(err->lines, std::vector<std::string>{r.report});

    r.allow();
    ASSERT_TRUE(w.Write("e\n"));  // the next write rotates: no waiting
    EXPECT_EQ(Read(B(1)), "a\nb\nc\nd\n");
    EXPECT_EQ(Read(base_), "e\n");
    EXPECT_EQ(err->lines, (std::vector<std::string>{
                              r.report,
                              "Rotated log file " + base_ + " again, after 3 failed attempts\n",
                          }));
    ASSERT_TRUE(w.Write("f\n"));  // after a success every write may rotate again
    EXPECT_EQ(Read(B(2)), "a\nb\nc\nd\n");
    EXPECT_EQ(Read(B(1)), "e\n");
    EXPECT_EQ(Read(base_), "f\n");
    EXPECT_EQ(err->lines.size(), 2u);
  }
}

// A removed directory is made again, with the modes it had at start: by
// Reopen at once, or by the first write a second after the last check (until
// then lines go into the removed file, which nobody can read).
TEST_F(FileRotatorTest, RemovedDirectoryIsMadeAgainByReopenOrTheNextLinkCheck) {
  const std::string base = (dir_ / "logs" / "corvane.log").string();
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen ? "Reopen" : "link check");
    auto err = std::make_shared<test::Captured>();
    test::CaptureWriter errWriter(err);
    FileRotator w(base, 1'000'000, hours(1), Clock(), &errWriter);
    ASSERT_TRUE(w.Write("a\n"));
    fs::remove_all(dir_ / "logs");
    clock_.Advance(FileRotator::kLinkCheckInterval - nanoseconds(1));
    ASSERT_TRUE(w.Write("into the removed file\n"));
    EXPECT_FALSE(fs::exists(dir_ / "logs"));

    if (reopen) {
      ASSERT_TRUE(w.Reopen());
      EXPECT_TRUE(fs::exists(base));  // made at once, for whoever waits for it
    } else {
      clock_.Advance(nanoseconds(1));
    }
    ASSERT_TRUE(w.Write("b\n"));
    EXPECT_EQ(Read(base), "b\n");
    EXPECT_EQ((fs::status(dir_ / "logs").permissions() & fs::perms::all), fs::perms(0755));
    EXPECT_TRUE(err->lines.empty());
    fs::remove_all(dir_ / "logs");
  }
}

// logrotate moves the file and asks for a reopen: later lines go to a new file
// at the path. A path that still names the open file changes nothing.
TEST_F(FileRotatorTest, ReopenFollowsThePathNotTheMovedFile) {
  FileRotator w(base_, 1'000'000, hours(1), Clock());
  ASSERT_TRUE(w.Write("a\n"));
  ASSERT_TRUE(w.Reopen());
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_EQ(Read(base_), "a\nb\n");

  fs::rename(base_, B(1));
  ASSERT_TRUE(w.Write("c\n"));  // still the open file, wherever it is now
  ASSERT_TRUE(w.Reopen());
  ASSERT_TRUE(w.Write("d\n"));
  EXPECT_EQ(Read(B(1)), "a\nb\nc\n");
  EXPECT_EQ(Read(base_), "d\n");
}

// Where the file cannot be had again (a directory removed under a parent the
// service may not write, as under ProtectSystem=strict), the lines go to
// standard error, with one report for the run however often Reopen fails, and
// one line when the file takes lines again.
TEST_F(FileRotatorTest, ReopenThatFailsSendsTheLinesToStandardErrorWithOneReport) {
  fs::permissions(dir_, fs::perms(0755));
  const fs::path logs = dir_ / "logs";
  const std::string base = (logs / "corvane.log").string();
  auto err = std::make_shared<test::Captured>();
  test::CaptureWriter errWriter(err);
  FileRotator w(base, 1'000'000, hours(1), Clock(), &errWriter);
  ASSERT_TRUE(w.Write("a\n"));
  fs::remove_all(logs);
  fs::permissions(dir_, fs::perms(0555));

  const std::string report =
      "Failed to write to log, open " + base + ": no such file or directory\n";
  AsNobody(true, [&] {
    const auto failed = w.Reopen();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "open " + base + ": no such file or directory");
    EXPECT_TRUE(w.Write("b\n"));
    EXPECT_FALSE(w.Reopen());
    clock_.Advance(hours(1));  // each line tries the file again, link check or not
    EXPECT_TRUE(w.Write("c\n"));
  });
  EXPECT_EQ(err->lines, (std::vector<std::string>{report, "b\n", "c\n"}));

  fs::permissions(dir_, fs::perms(0755));
  ASSERT_TRUE(w.Write("d\n"));  // tried afresh: the directory is made again
  EXPECT_EQ(Read(base), "d\n");
  EXPECT_EQ(err->lines,
            (std::vector<std::string>{
                report,
                "b\n",
                "c\n",
                "Writing to log file " + base + " again, after 2 lines on standard error\n",
            }));
}

// A file that refuses writes once it is open (here the disk is full) is a run
// too; Reopen onto a good file ends it.
TEST_F(FileRotatorTest, FailedWritesOfAnOpenFileGoToStandardErrorUntilTheyWork) {
  ASSERT_EQ(::symlink("/dev/full", base_.c_str()), 0);
  auto err = std::make_shared<test::Captured>();
  test::CaptureWriter errWriter(err);
  // No rotation by age: the device's own time is the machine's start, which
  // may be any time ago.
  FileRotator w(base_, 1'000'000, hours(24 * 365 * 100), Clock(), &errWriter);
  EXPECT_TRUE(w.Write("a\n"));
  EXPECT_TRUE(w.Write("b\n"));
  const std::string report =
      "Failed to write to log, write " + base_ + ": no space left on device\n";
  EXPECT_EQ(err->lines, (std::vector<std::string>{report, "a\n", "b\n"}));

  fs::remove(base_);
  ASSERT_TRUE(w.Reopen());
  ASSERT_TRUE(w.Write("c\n"));
  EXPECT_EQ(Read(base_), "c\n");
  EXPECT_EQ(err->lines.back(),
            "Writing to log file " + base_ + " again, after 2 lines on standard error\n");
}

// A file the writer creates starts at size 0, whatever it counted before.
TEST_F(FileRotatorTest, RecreatedFileStartsEmptyInTheCount) {
  FileRotator w(base_, 3, hours(1), Clock());
  ASSERT_TRUE(w.Write("abcd\n"));
  ASSERT_TRUE(w.Close());
  fs::remove(base_);
  ASSERT_TRUE(w.Write("x\n"));
  EXPECT_EQ(Read(base_), "x\n");
  EXPECT_FALSE(fs::exists(B(1)));
}

TEST_F(FileRotatorTest, CloseIsHarmlessAndTheNextWriteReopens) {
  FileRotator w(base_, 100, hours(1), Clock());
  EXPECT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("a\n"));
  EXPECT_TRUE(w.Close());
  EXPECT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_EQ(Read(base_), "a\nb\n");
}

}  // namespace
}  // namespace corvane::logger
