/*
 * Exercises SetupFileLog, which takes a running Logger and sends its lines to a rotating file with
 * a size limit, an age limit in days and a minimum level. The fixture gives the logger a captured
 * standard error, so a test can tell which lines reached the file and which fell back. The tests
 * call SetupFileLog, log a few lines, then compare the file's content with the captured entries.
 * The last one also checks SizeLimit and AgeLimit directly at the edges of the 64-bit range.
 */
#include "logger/file_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "temp_dir.h"

namespace corvane::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;

class SetupFileLogTest : public testing::Test {
 protected:
  void SetUp() override {
    LoggerOptions o;
    // The logger owns the writer, but the captured lines are shared, so the test can still read
    // them after the move.
    o.stderrWriter = std::make_unique<test::CaptureWriter>(captured_);
    o.zone = TimeZone::Fixed(0, "UTC");
    logger_ = std::make_unique<Logger>(std::move(o));
  }
  static std::vector<std::string> Lines(const std::string& path) {
    // A file that does not exist gives an empty list. getline strips the line end, so expectations
    // on file lines have no "\n", while captured entries keep theirs.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  test::TempDir tmp_;
  const fs::path dir_{tmp_.Path()};
  // What the logger wrote on standard error, one entry per line.
  std::shared_ptr<test::Captured> captured_ = std::make_shared<test::Captured>();
  // Bound to captured_, which must therefore be declared first: members are initialised in
  // declaration order.
  std::vector<std::string>& err_ = captured_->lines;
  std::unique_ptr<Logger> logger_;
};

TEST_F(SetupFileLogTest, SwitchesToTheLogFileCreatingItsDirectory) {
  const std::string path = (dir_ / "var" / "log" / "corvane.log").string();
  ASSERT_TRUE(SetupFileLog(*logger_, path, "10MB", 7, "info"));
  logger_->Logf(Level::kInfo, "Server is running on {}", "0.0.0.0:9122");
  logger_->Logf(Level::kDebug, "dropped");
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[INFO] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("]:  Server is running on 0.0.0.0:9122")) << lines[0];
  EXPECT_TRUE(err_.empty());
}

TEST_F(SetupFileLogTest, BadSizeIsLoggedAndReturnedAndNothingChanges) {
  const std::string path = (dir_ / "corvane.log").string();
  const auto r = SetupFileLog(*logger_, path, "10XB", 7, "debug");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unhandled size name: xb");
  // The call asked for debug, so kInfo here shows that a bad size leaves the level as it was.
  EXPECT_EQ(logger_->MinLevel(), Level::kInfo);
  logger_->Logf(Level::kError, "SetUp error: {}", r.error());
  EXPECT_EQ(err_, (std::vector<std::string>{
                      "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n",
                      "level=error msg=\"SetUp error: unhandled size name: xb\"\n",
                  }));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SetupFileLogTest, UnusablePathStillSucceedsAndEachLineSaysWhy) {
  // A regular file where a directory is needed, so neither the directory nor the log file can be
  // made.
  fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker.string()) << "";
  const std::string path = (blocker / "corvane.log").string();
  ASSERT_TRUE(SetupFileLog(*logger_, path, "10MB", 7, "info"));
  logger_->Logf(Level::kInfo, "a");
  logger_->Logf(Level::kInfo, "b");
  // This file was never open, so each line yields its own report and its text is not passed on to
  // standard error.
  const std::string report = "Failed to write to log, stat " + path + ": not a directory\n";
  EXPECT_EQ(err_, (std::vector<std::string>{report, report}));

  err_.clear();
  ASSERT_TRUE(SetupFileLog(*logger_, "", "10MB", 7, "info"));
  logger_->Logf(Level::kInfo, "c");
  EXPECT_EQ(err_,
            std::vector<std::string>{"Failed to write to log, open : no such file or directory\n"});
}

// Once the file has been open, the logger's standard error takes what the
// file cannot: one report, then the lines themselves in the file line form.
// Reopen follows the path after logrotate moved the file.
TEST_F(SetupFileLogTest, ReopenFollowsTheMovedFileAndLostLinesGoToStandardError) {
  const fs::path logs = dir_ / "logs";
  const std::string path = (logs / "corvane.log").string();
  ASSERT_TRUE(SetupFileLog(*logger_, path, "10MB", 7, "info"));
  logger_->Logf(Level::kInfo, "one");
  // A rename does not affect an open descriptor: without Reopen, "two" would follow "one" into the
  // moved file.
  fs::rename(path, path + ".1");
  logger_->Reopen();
  logger_->Logf(Level::kInfo, "two");
  ASSERT_EQ(Lines(path + ".1").size(), 1u);
  EXPECT_TRUE(Lines(path + ".1")[0].ends_with("]:  one"));
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_TRUE(Lines(path)[0].ends_with("]:  two"));
  EXPECT_TRUE(err_.empty());

  fs::remove_all(logs);
  std::ofstream(logs.string()) << "";  // a file where the directory was: nothing opens
  // Drops the descriptor of the deleted file, which could otherwise go on taking lines that nobody
  // can read.
  logger_->Reopen();
  logger_->Logf(Level::kInfo, "three");
  logger_->Logf(Level::kInfo, "four");
  ASSERT_EQ(err_.size(), 3u);
  EXPECT_EQ(err_[0], "Failed to write to log, stat " + path + ": not a directory\n");
  EXPECT_TRUE(err_[1].starts_with("[INFO] ") && err_[1].ends_with("]:  three\n")) << err_[1];
  EXPECT_TRUE(err_[2].ends_with("]:  four\n")) << err_[2];
}

TEST_F(SetupFileLogTest, LevelWarningsGoToTheLogFile) {
  const std::string quiet = (dir_ / "quiet.log").string();
  ASSERT_TRUE(SetupFileLog(*logger_, quiet, "10MB", 7, "WARN"));
  EXPECT_EQ(logger_->MinLevel(), Level::kWarning);
  EXPECT_FALSE(fs::exists(quiet));  // nothing written yet, so not even opened

  const std::string warned = (dir_ / "warned.log").string();
  // "warning" is not an accepted name, so the level falls back to warn. The two lines about it
  // land in the new file, so the switch comes before the level is reported.
  ASSERT_TRUE(SetupFileLog(*logger_, warned, "10MB", 7, "warning"));
  const auto lines = Lines(warned);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(":  unknown log level: warning, use default level: warn"));
  EXPECT_TRUE(lines[1].ends_with(":  support level is [debug,info,warn]"));
  EXPECT_TRUE(err_.empty());
}

TEST_F(SetupFileLogTest, HugeLimitsAreClampedNotRefused) {
  const std::string path = (dir_ / "corvane.log").string();
  // 15 EiB is 15 * 2^60, which fits in uint64_t but exceeds the int64_t maximum of 2^63 - 1. A
  // limit that wrapped to a negative number would rotate before the second line, and the check for
  // path.1 would catch it.
  ASSERT_TRUE(SetupFileLog(*logger_, path, "15EiB", 200'000, "info"));
  logger_->Logf(Level::kInfo, "one");
  logger_->Logf(Level::kInfo, "two");
  EXPECT_EQ(Lines(path).size(), 2u);
  EXPECT_FALSE(fs::exists(path + ".1"));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(SizeLimit(10'000'000), 10'000'000);
  EXPECT_EQ(SizeLimit(uint64_t{1} << 63), kMax);
  EXPECT_EQ(SizeLimit(std::numeric_limits<uint64_t>::max()), kMax);
  EXPECT_EQ(AgeLimit(7), hours(7 * 24));
  EXPECT_EQ(AgeLimit(0), nanoseconds(0));
  EXPECT_EQ(AgeLimit(-1), hours(-24));
  // The int64_t maximum, about 9.22e18 ns, divided by 8.64e13 ns per day is about 106751.99, so
  // 106751 is the last whole day count that fits and 106752 is clamped.
  EXPECT_EQ(AgeLimit(106'751), hours(106'751 * 24));
  EXPECT_EQ(AgeLimit(106'752), nanoseconds::max());
  EXPECT_EQ(AgeLimit(std::numeric_limits<int64_t>::max()), nanoseconds::max());
  EXPECT_EQ(AgeLimit(-106'752), nanoseconds::min());
}

}  // namespace
}  // namespace corvane::logger
