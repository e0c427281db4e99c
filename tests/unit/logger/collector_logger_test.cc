/*
 * Checks the collector log from the single record to the shared output. FormatCollectorRecord and
 * FormatCollectorDate are tested as plain functions, and level filtering goes through a
 * RecordingLogger that keeps the records in memory. The last test points the process's standard
 * error at a file, logs from several threads through DefaultCollectorLogger, and checks each line
 * read back.
 */
#include "logger/collector_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recording_logger.h"
#include "temp_dir.h"

namespace corvane::logger {
namespace {

TEST(CollectorRecord, QuotesOnlyWhatWouldBreakTheLine) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  };
  // A value is quoted when it is empty or holds a blank, "=", a double quote, a control or other
  // unprintable character, or invalid UTF-8; keys follow suit. A backslash alone does not cause
  // quoting, and printable non-ASCII text such as "é" stays bare. The raw strings spell out the
  // escapes expected in the output.
  const std::vector<Case> cases = {
      {{}, "ERROR msg"},
      {{{"error", "plain"}}, "ERROR msg error=plain"},
      {{{"error", "has blank"}}, R"(ERROR msg error="has blank")"},
      {{{"error", ""}}, R"(ERROR msg error="")"},
      {{{"k", "a=b"}}, R"(ERROR msg k="a=b")"},
      {{{"k", "say \"hi\""}}, R"(ERROR msg k="say \"hi\"")"},
      {{{"k", "back\\slash"}}, R"(ERROR msg k=back\slash)"},
      {{{"k", "tab\there"}}, R"(ERROR msg k="tab\there")"},
      {{{"k", "caf\xc3\xa9"}}, "ERROR msg k=caf\xc3\xa9"},
      {{{"k", "nb\xc2\xa0sp"}}, R"(ERROR msg k="nb\u00a0sp")"},
      {{{"k", "bad\xff"}}, R"(ERROR msg k="bad\xff")"},
      {{{"value", "12abc"}, {"error", util::Error("parse failed")}},
       R"(ERROR msg value=12abc error="parse failed")"},
      {{{"count", 42}, {"neg", -1}}, "ERROR msg count=42 neg=-1"},
      {{{"up", true}, {"down", false}}, "ERROR msg up=true down=false"},
      {{{"k", "line\nend"}}, R"(ERROR msg k="line\nend")"},
      {{{"k", "del\x7f"}}, R"(ERROR msg k="del\x7f")"},
      {{{"k", "repl\xef\xbf\xbd"}}, "ERROR msg k=repl\xef\xbf\xbd"},  // U+FFFD itself is printable
      {{{"odd key", "v"}}, R"(ERROR msg "odd key"=v)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kError, "msg", c.attrs), c.want);
  }
}

TEST(CollectorRecord, LevelTextsAndMessageUnchanged) {
  // The message is written without quoting even if it holds "=" or quotes, and an empty one still
  // leaves the blank after the level.
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kDebug, "a b", {}), "DEBUG a b");
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kInfo, "x=y \"z\"", {}), "INFO x=y \"z\"");
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kWarn, "", {}), "WARN ");
}

TEST(CollectorLogger, DropsRecordsBelowItsMinimumLevel) {
  test::RecordingLogger log(CollectorLevel::kInfo);
  const CollectorLogger& logger = log.Logger();
  logger.Debug("conntrack probably not loaded");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("failed to retrieve conntrack stats", {{"error", util::Error("x y")}});
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{"INFO i", "WARN w",
                                      R"(ERROR failed to retrieve conntrack stats error="x y")"}));
}

TEST(CollectorDate, LocalDateAndTimeWithoutFraction) {
  // POSIX TZ offsets count westwards, hence the minus sign. 1741054530 is 02:15:30 UTC, so
  // 10:15:30 is expected. tzset() makes the change take effect at once.
  setenv("TZ", "UTC-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(FormatCollectorDate(1741054530), "2025/03/04 10:15:30 ");
  unsetenv("TZ");
  tzset();
}

// The process-wide logger writes each record as one whole line on standard
// error, also when many scrapes log at once.
TEST(DefaultCollectorLogger, ConcurrentRecordsGiveWholeLines) {
  const test::TempDir dir;
  const std::string path = dir.File("stderr");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so that it can be put back once the threads are done.
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  const std::string text(150, 't');
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    // `th` is captured by value because the loop changes it while threads run; the other captures
    // are references, valid because the threads are joined in this scope.
    threads.emplace_back([&, th] {
      for (int i = 0; i < kRecords; ++i) {
        DefaultCollectorLogger().Error("failed", {{"thread", th}, {"i", i}, {"error", text}});
        DefaultCollectorLogger().Debug("never written");
      }
    });
  }
  // Joining has to come before standard error is restored, or late records would miss the file.
  for (auto& t : threads) t.join();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(file);

  std::ifstream in(path);
  // Matches a whole line including all 150 letters, so two interleaved records or a stray debug
  // record fail here.
  const std::regex form(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR failed thread=\d+ i=\d+ error=t{150})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_match(line, form)) << line;
  }
  // The pattern cannot notice a lost record; the count does, at 8 * 300 = 2400 lines.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace corvane::logger
