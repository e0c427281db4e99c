// The log file of the real binary through the faults an operator meets: a
// directory that refuses renames, logrotate moving the file away, and a
// removed directory the service may not make again. The service runs in a
// network namespace of the test's own and, where the test changes mounts, in a
// mount namespace of its own too, so that nothing outside it sees them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network and mount namespaces of its own";
    for (const char* tool : {"unshare", "nsenter", "mount"}) {
      if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // A service in a private mount namespace, rotating at every line after its
  // first when `maxSize` is "1".
  std::unique_ptr<CorvaneInstance> Start(const std::string& maxSize = "10MB") {
    CorvaneOptions o;
    o.extraConfig = "  max_size: " + maxSize + "\n";
    o.wrapper = {"unshare", "--mount", "--propagation", "private"};
    return std::make_unique<CorvaneInstance>(ns_, o);
  }

  // Runs a shell command in the service's mount namespace. Root ignores the
  // permissions of a directory, so a read-only bind mount is what truly makes
  // its renames fail.
  static void InServiceMounts(CorvaneInstance& c, const std::string& command) {
    int status = -1;
    test::Run({"nsenter", "--target", std::to_string(c.Process().Pid()), "--mount", "--", "sh",
               "-c", command},
              &status);
    ASSERT_EQ(status, 0) << command;
  }
  static std::string ReadOnly(const std::string& dir) {
    return "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir;
  }

  // Sends SIGHUP and waits until `text()` holds `n` of its log lines.
  template <typename Text>
  static bool HangUp(CorvaneInstance& c, Text text, int n) {
    c.Process().Signal(SIGHUP);
    for (int i = 0; i < 500; ++i) {
      if (CountOf(text(), "SIGHUP received, still serving") >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  NetNs ns_;
};

// A directory that refuses renames: every line still lands in the active
// file, standard error says so once, and the first line after the directory
// allows renames again rotates.
TEST_F(LogFileTest, LinesSurviveADirectoryThatRefusesRotation) {
  auto c = Start("1");
  const std::string dir = fs::path(c->LogPath()).parent_path().string();
  InServiceMounts(*c, ReadOnly(dir));
  constexpr int kLines = 45;
  for (int n = 1; n <= kLines; ++n) {
    ASSERT_TRUE(HangUp(
        *c, [&] { return c->Log(); }, n))
        << "line " << n << " was lost; stderr:\n"
        << c->Process().Stderr();
  }
  EXPECT_EQ(CountOf(c->Log(), "SIGHUP received, still serving"), kLines);
  const std::string err = c->Process().Stderr();
  EXPECT_EQ(CountOf(err, "Failed to write to log, "), 1) << err;
  EXPECT_EQ(CountOf(err, ": read-only file system\n"), 1) << err;

  InServiceMounts(*c, "umount " + dir);
  ASSERT_TRUE(HangUp(
      *c, [&] { return ReadFile(c->LogPath() + ".1"); }, kLines));
  EXPECT_EQ(CountOf(ReadFile(c->LogPath() + ".1"), "SIGHUP received, still serving"), kLines);
  EXPECT_EQ(CountOf(c->Log(), "SIGHUP received, still serving"), 1) << c->Log();
  ExpectInOrder(c->Process().Stderr(),
                {"Failed to write to log, ", "Rotated log file " + c->LogPath() + " again, after " +
                                                 std::to_string(kLines) + " failed attempts\n"});
}

// logrotate's way: move the file, send SIGHUP; the service makes a new file at
// the path at once, and later lines go there.
TEST_F(LogFileTest, HangUpReopensTheFileThatLogrotateMoved) {
  auto c = Start();
  const std::string moved = c->LogPath() + "-20270101";
  fs::rename(c->LogPath(), moved);
  ASSERT_TRUE(HangUp(
      *c, [&] { return ReadFile(moved); }, 1));
  bool made = false;
  for (int i = 0; i < 500 && !made; ++i) {
    made = fs::exists(c->LogPath());
    if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(made) << "no new file at " << c->LogPath();
  ASSERT_TRUE(HangUp(
      *c, [&] { return c->Log(); }, 1));
  EXPECT_EQ(c->Stop(SIGTERM), 0);

  EXPECT_EQ(CountOf(ReadFile(moved), "SIGHUP received, still serving"), 1);
  EXPECT_EQ(c->Log().find("Server is running"), std::string::npos);
  ExpectInOrder(c->Log(), {"SIGHUP received, still serving", "service received signal: terminated",
                           "Exit exporter server completed"});
  EXPECT_EQ(CountOf(c->Process().Stderr(), "Failed to write to log"), 0);
}

// A removed log directory that the service may not make again (its parent
// read-only, as under ProtectSystem=strict with LogsDirectory=): one report
// on standard error for the whole run, and the lines themselves follow there.
TEST_F(LogFileTest, ARemovedDirectoryThatCannotBeMadeAgainSendsLinesToStandardError) {
  auto c = Start();
  const std::string dir = fs::path(c->LogPath()).parent_path().string();
  InServiceMounts(*c, ReadOnly(c->Dir().Path()));
  fs::remove_all(dir);
  const auto err = [&] { return c->Process().Stderr(); };
  // The first hang-up's own line may still go into the removed file; its
  // reopen fails for certain.
  c->Process().Signal(SIGHUP);
  for (int i = 0; i < 500 && CountOf(err(), "Failed to write to log, ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int before = CountOf(err(), "SIGHUP received, still serving");
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(HangUp(*c, err, before + n)) << err();
  EXPECT_EQ(c->Stop(SIGTERM), 0);

  const std::string text = err();
  EXPECT_EQ(CountOf(text, "Failed to write to log, "), 1) << text;
  EXPECT_GE(CountOf(text, "]:  SIGHUP received, still serving\n"), 3) << text;
  ExpectInOrder(text,
                {"Failed to write to log, open " + c->LogPath() + ": no such file or directory\n",
                 "]:  SIGHUP received, still serving\n", "]:  Exit exporter server completed"});
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace corvane::test
