/*
 * Drives the logger through an injected clock, a fixed time zone and capturing writers, then
 * compares whole output lines. A new logger writes a plain or coloured start-up form to standard
 * error; Init with a writer switches to the file form, which adds the time stamp and the caller.
 * Entries pass the level filter before they are formatted, joined and handed to the writer. Most
 * tests build their own TestLogger, while the last one uses the process-wide logger and must put
 * it back into its start-up state.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.h"
#include "fake_clock.h"
#include "logger/file_rotator.h"
#include "temp_dir.h"

namespace corvane::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Captured;
using test::CaptureWriter;

// 1741054530 seconds is 02:15:30 UTC on 4 March 2025, which the eight-hour zone of TestLogger
// shows as 10:15:30. The extra 500 milliseconds appear in kStamp as ".5", without trailing zeros.
const TimePoint kNow = TimePoint(seconds(1741054530)) + milliseconds(500);
const std::string kStamp = "2025-03-04T10:15:30.5+08:00";

// Sink that refuses every write with "no space left on device". The counter lives outside the
// object because the logger takes ownership of the writer, and the test still has to read the
// count afterwards.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int* calls) : calls_(calls) {}
  util::Result<size_t> Write(std::string_view) override {
    ++*calls_;
    return util::SystemError(ENOSPC, "write /var/log/corvane.log");
  }

 private:
  int* calls_;
};

// A logger whose outputs end up in memory. The Captured objects are shared with the writers, so a
// test can read the lines although the logger owns the writers themselves. The default member
// initializers run before the constructor body, so err, out and clock are ready when the options
// are filled.
struct TestLogger {
  explicit TestLogger(bool terminal = false) {
    LoggerOptions o;
    o.stderrWriter = std::make_unique<CaptureWriter>(err, terminal);
    o.stdoutWriter = std::make_unique<CaptureWriter>(out);
    o.clock = clock.Fn();
    o.zone = TimeZone::Fixed(8 * 3600, "CST");
    logger = std::make_unique<Logger>(std::move(o));
  }
  // Init with a capturing writer: the file line form.
  void ToFile(std::string_view level = "info") {
    logger->Init(std::make_unique<CaptureWriter>(file), level);
  }

  test::FakeSystemClock clock{kNow};  // before the logger, which reads it
  std::shared_ptr<Captured> err = std::make_shared<Captured>();
  std::shared_ptr<Captured> out = std::make_shared<Captured>();
  std::shared_ptr<Captured> file = std::make_shared<Captured>();
  std::unique_ptr<Logger> logger;
};

// Builds the caller part of a file line. It uses this file's own __FILE__, so it fits just the
// entries logged from here; lines that the logger logs itself name another source file.
std::string Caller(int line) { return fmt::format("[{}:{}]", __FILE__, line); }

TEST(Logger, StartsInThePlainStartUpForm) {
  TestLogger t;
  // The line end inside the message is escaped as \n within the quotes, so one entry stays one
  // line in this form. The file form keeps it raw.
  t.logger->Logf(Level::kInfo, "{} version: {}\n", "corvane", "1.0.0");
  t.logger->Log(Level::kInfo, {"Use default config"});
  // The minimum level before Init is info, so this entry leaves no line.
  t.logger->Logf(Level::kDebug, "not written");
  EXPECT_EQ(t.err->lines, (std::vector<std::string>{
                              "level=info msg=\"corvane version: 1.0.0\\n\"\n",
                              "level=info msg=\"Use default config\"\n",
                          }));
  EXPECT_EQ(t.err->terminalTests, 1);  // plain or coloured is decided once
}

TEST(Logger, ColouredWhenStandardErrorIsATerminal) {
  TestLogger t(/*terminal=*/true);
  t.logger->Logf(Level::kWarning, "w");
  t.logger->Logf(Level::kError, "e");
  ASSERT_EQ(t.err->lines.size(), 2u);
  // The level is cut to four letters and coloured, and the message is padded to 44 columns: one
  // letter and 43 blanks. One more blank follows before the line end, where fields would otherwise
  // come.
  EXPECT_EQ(t.err->lines[0], "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') + " \n");
  EXPECT_EQ(t.err->lines[1], "\x1b[31mERRO\x1b[0m e" + std::string(43, ' ') + " \n");
  EXPECT_EQ(t.err->terminalTests, 1);
}

TEST(Logger, InitWithAWriterWritesFileLinesNamingEachCaller) {
  TestLogger t;
  t.ToFile();
  // The logging call must stay on the very next line, since the expected caller is computed from
  // here. Putting anything between the two makes the comparison below fail; the same holds for the
  // other line constants.
  const int line1 = __LINE__ + 1;
  t.logger->Logf(Level::kError, "SetUp error: {}", util::Error("bad"));
  const int line2 = __LINE__ + 1;
  t.logger->Log(Level::kError, {"Failed to unpack config: ", util::Error("EOF")});
  // The entry below carries two fields, but its file line shows just method=GET: this form leaves
  // the field named "error" out.
  const int line3 = __LINE__ + 1;
  t.logger->WithFields({{"method", "GET"}, {"error", util::Error("x")}}).Error("Failed to encode");
  const int line4 = __LINE__ + 1;
  t.logger->LogOutput("Shutting down server...");
  EXPECT_EQ(t.file->lines,
            (std::vector<std::string>{
                "[ERROR] " + kStamp + "  " + Caller(line1) + ":  SetUp error: bad\n",
                "[ERROR] " + kStamp + "  " + Caller(line2) + ":  Failed to unpack config: EOF\n",
                "[ERROR] " + kStamp + "  " + Caller(line3) + ": method=GET  Failed to encode\n",
                "[INFO] " + kStamp + "  " + Caller(line4) + ":  Shutting down server...\n",
            }));
  EXPECT_TRUE(t.err->lines.empty());
}

// Names are compared without regard to case, and just debug, info and warn are known. Anything
// else, even "warning" or "error", falls back to warn and logs two warnings, which pass the filter
// because the fallback level lets warnings through.
TEST(Logger, InitSetsTheMinimumLevelFromItsName) {
  struct Case {
    std::string level;
    Level want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"debug", Level::kDebug, false},  {"DEBUG", Level::kDebug, false},
      {"Info", Level::kInfo, false},    {"warn", Level::kWarning, false},
      {"WARN", Level::kWarning, false}, {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true}, {"trace", Level::kWarning, true},
      {"", Level::kWarning, true},      {"Bogus Level", Level::kWarning, true},
  };
  // The two lines name the logger's own source file.
  const std::regex warning(
      R"(\[WARNING\] 2025-03-04T10:15:30\.5\+08:00  \[src/logger/logger\.cc:\d+\]:  )"
      R"((.*)\n)");
  for (const Case& c : cases) {
    TestLogger t;
    t.ToFile(c.level);
    // The fallback gives the same level as a proper "warn", so the warned flag is what tells the
    // two apart below.
    EXPECT_EQ(t.logger->MinLevel(), c.want) << c.level;
    if (!c.warned) {
      EXPECT_TRUE(t.file->lines.empty()) << c.level;
      continue;
    }
    ASSERT_EQ(t.file->lines.size(), 2u) << c.level;
    std::smatch m;
    // The match results point into the captured line, which stays alive in t.file while m is read.
    // Group 1 is the message after the caller.
    ASSERT_TRUE(std::regex_match(t.file->lines[0], m, warning)) << t.file->lines[0];
    std::string lower = c.level;
    // std::tolower is undefined for negative values, and a plain char may be negative, hence the
    // cast to unsigned char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(m[1], "unknown log level: " + lower + ", use default level: warn");
    ASSERT_TRUE(std::regex_match(t.file->lines[1], m, warning)) << t.file->lines[1];
    EXPECT_EQ(m[1], "support level is [debug,info,warn]");
  }
}

TEST(Logger, UnknownLevelWithoutWriterWarnsOnStandardError) {
  TestLogger t;
  // Without a writer the logger stays with standard error and the start-up form, so the two
  // warnings carry no time stamp or caller.
  t.logger->Init(nullptr, "Verbose");
  EXPECT_EQ(t.err->lines, (std::vector<std::string>{
                              "level=warning msg=\"unknown log level: verbose, use default "
                              "level: warn\"\n",
                              "level=warning msg=\"support level is [debug,info,warn]\"\n",
                          }));
  // The fallback level is warn, so an info entry is dropped and the count stays at the two
  // warnings.
  t.logger->Logf(Level::kInfo, "dropped");
  EXPECT_EQ(t.err->lines.size(), 2u);
}

TEST(Logger, InitDefaultLogRestoresInfoAndTheStartUpForm) {
  TestLogger t;
  // Lowers the level to debug first, so that the check for info below proves a reset and not
  // merely the initial state.
  t.logger->Init(nullptr, "debug");
  t.logger->InitDefaultLog();
  EXPECT_EQ(t.logger->MinLevel(), Level::kInfo);
  t.logger->Logf(Level::kDebug, "dropped");
  t.logger->Logf(Level::kInfo, "kept");
  // A message without blanks or special characters is written without quotes, unlike the longer
  // messages in the tests above.
  EXPECT_EQ(t.err->lines, std::vector<std::string>{"level=info msg=kept\n"});
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, because the formatter receives the value as const and must still be able to count.
  int* formats;
};

}  // namespace
}  // namespace corvane::logger

// A specialization of fmt::formatter has to stand outside corvane::logger, which is why the
// namespaces are closed above and opened again below. It must also come before the first call that
// formats a Counted.
template <>
struct fmt::formatter<corvane::logger::Counted> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::logger::Counted& c, FormatContext& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace corvane::logger {
namespace {

TEST(Logger, DisabledLevelsAreNotFormatted) {
  TestLogger t;
  int formats = 0;
  // The argument is built, but its formatter must not run while the level is off; the saving lies
  // in skipping the formatting.
  t.logger->Logf(Level::kDebug, "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  t.ToFile("debug");
  t.logger->Logf(Level::kDebug, "{}", Counted{&formats});
  // Trace lies below debug, so even the lowest level set here filters it and the count stays at
  // one.
  t.logger->Logf(Level::kTrace, "{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  ASSERT_EQ(t.file->lines.size(), 1u);
  EXPECT_NE(t.file->lines[0].find("[DEBUG]"), std::string::npos);
}

TEST(JoinValues, BlankOnlyBetweenTwoValuesThatAreNotText) {
  EXPECT_EQ(JoinValues({"Failed to unpack config: ", util::Error("EOF")}),
            "Failed to unpack config: EOF");
  EXPECT_EQ(JoinValues({util::Error("a"), util::Error("b")}), "a b");
  // Shows both rules in one call: 1 and 2 are parted by a blank, "x" touches both of its
  // neighbours, and 3, true and -4 are parted again.
  EXPECT_EQ(JoinValues({1, 2, "x", 3, true, -4}), "1 2x3 true -4");
  EXPECT_EQ(JoinValues({"a", "b", std::string("c"), std::string_view("d")}), "abcd");
  EXPECT_EQ(JoinValues({1.5, 2}), "1.5 2");
  EXPECT_EQ(JoinValues({}), "");
}

TEST(Logger, FieldsShowInBothForms) {
  TestLogger t;
  const util::Error err("write tcp: broken pipe");
  // The start-up form sorts fields by name, so path, method, error come out as error, method,
  // path. Values with blanks are quoted.
  t.logger->WithFields({{"path", "/healthz"}, {"method", "GET"}, {"error", err}})
      .Error("Failed to write healthz response to client");
  // A repeated field name gives one field, holding the value given last: a=2.
  t.logger->WithFields({{"a", 1}, {"a", 2}}).Warning("last value wins");
  t.logger->WithFields({{"a", 1}}).Debug("dropped");
  EXPECT_EQ(t.err->lines, (std::vector<std::string>{
                              "level=error msg=\"Failed to write healthz response to client\" "
                              "error=\"write tcp: broken pipe\" method=GET path=/healthz\n",
                              "level=warning msg=\"last value wins\" a=2\n",
                          }));
  // In the file form the fields keep the order given, ok before n, and stand before the message;
  // "error" is left out.
  t.ToFile();
  const int line = __LINE__ + 1;
  t.logger->WithFields({{"ok", true}, {"error", err}, {"n", -3}}).Info("i");
  EXPECT_EQ(t.file->lines, std::vector<std::string>{"[INFO] " + kStamp + "  " + Caller(line) +
                                                    ": ok=true n=-3  i\n"});
}

TEST(Logger, FailedSinkWriteIsReportedOnStandardErrorAndTheLineLost) {
  TestLogger t;
  int calls = 0;
  t.logger->Init(std::make_unique<FailingWriter>(&calls), "info");
  // Each entry is tried once and then given up: two entries give two calls to the writer and two
  // reports. A failure does not stop later entries from being tried.
  t.logger->Logf(Level::kInfo, "one");
  t.logger->Logf(Level::kError, "two");
  EXPECT_EQ(calls, 2);
  const std::string report =
      "Failed to write to log, write /var/log/corvane.log: no space left on device\n";
  EXPECT_EQ(t.err->lines, (std::vector<std::string>{report, report}));
}

TEST(Logger, LogOutputPrintsTheTextAsItIsAndLogsIt) {
  TestLogger t;
  t.logger->LogOutput("Shutting down server...");
  // Standard output gets the bare text, with no line end added, while the log gets it as an info
  // entry.
  EXPECT_EQ(t.out->lines, std::vector<std::string>{"Shutting down server..."});
  EXPECT_EQ(t.err->lines, std::vector<std::string>{"level=info msg=\"Shutting down server...\"\n"});

  t.logger->Init(nullptr, "warn");
  t.logger->LogOutput("{} {}", "a", 1);
  EXPECT_EQ(t.out->lines.back(), "a 1");  // printed even when info is not logged
  EXPECT_EQ(t.err->lines.size(), 1u);
}

// Many threads logging through one FileRotator: every line arrives whole, and
// the writer never sees two writes at once.
TEST(Logger, ConcurrentEntriesGiveWholeLines) {
  const test::TempDir dir;
  const std::string path = dir.File("logs/corvane.log");

  // Wraps the real writer and counts writes that begin while another is still running. It takes no
  // lock of its own, since that would hide the very overlap it looks for.
  class Exclusive : public Writer {
   public:
    explicit Exclusive(std::unique_ptr<Writer> inner) : inner_(std::move(inner)) {}
    util::Result<size_t> Write(std::string_view bytes) override {
      // exchange sets the flag and returns its former value in one step, so of two threads
      // arriving together at least one sees true and is counted.
      if (busy_.exchange(true)) overlaps_++;
      auto r = inner_->Write(bytes);
      busy_ = false;
      return r;
    }
    std::atomic<int>* Overlaps() { return &overlaps_; }

   private:
    std::unique_ptr<Writer> inner_;
    std::atomic<bool> busy_{false};
    std::atomic<int> overlaps_{0};
  };

  TestLogger t;
  auto writer = std::make_unique<Exclusive>(
      std::make_unique<FileRotator>(path, int64_t{1} << 40, std::chrono::hours(1)));
  // Taken before the writer is moved into the logger. The pointer stays good because the logger
  // keeps the Exclusive object alive until t goes away.
  std::atomic<int>* overlaps = writer->Overlaps();
  t.logger->Init(std::move(writer), "info");

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string padding(200, 'p');
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    // th is captured by value, because the loop variable changes while the thread runs.
    threads.emplace_back([&, th] {
      for (int i = 0; i < kLines; ++i) {
        t.logger->WithFields({{"thread", th}, {"i", i}}).Info(padding);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps->load(), 0);

  // Reads the file while the logger still holds its writer, so the lines must have reached it
  // without a close.
  std::ifstream in(path);
  const std::regex form(R"(\[INFO\] \S+  \[\S+:\d+\]: thread=(\d+) i=(\d+)  p{200})");
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // 8 threads of 400 lines give 3200 different pairs of thread and i; a lost line would leave the
  // set smaller.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(t.err->lines.empty());
}

// The free functions use the process-wide logger.
TEST(DefaultLogger, FreeFunctionsNameTheirCallers) {
  auto file = std::make_shared<Captured>();
  // Replaces the writer of the process-wide logger, so this state is shared with whatever else
  // runs in the same process until the reset at the end.
  Init(std::make_unique<CaptureWriter>(file), "debug");
  const int line1 = __LINE__ + 1;
  Errorf("SetUp error: {}", util::Error("bad size"));
  const int line2 = __LINE__ + 1;
  Warning({"a", 1, 2});
  const int line3 = __LINE__ + 1;
  WithFields({{"path", "/"}}).Info("x");
  Debugf("d {}", 1);
  Infof("{} version: {}\n", "corvane", "1.0.0");
  const int line6 = __LINE__ + 1;
  Error({"Failed to unpack config: ", util::Error("EOF")});
  ASSERT_EQ(file->lines.size(), 6u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  // The process-wide logger uses no fake clock here, so the stamp is checked for its shape and cut
  // out. What remains has three blanks after the level: one from before the stamp and two from
  // after it.
  const auto rest = [&](size_t i) {
    const std::string& l = file->lines[i];
    const size_t start = l.find(' ') + 1;
    const size_t end = l.find("  ", start);
    EXPECT_TRUE(std::regex_match(l.substr(start, end - start), stamp)) << l;
    return l.substr(0, start) + l.substr(end);
  };
  EXPECT_EQ(rest(0), "[ERROR]   " + Caller(line1) + ":  SetUp error: bad size\n");
  EXPECT_EQ(rest(1), "[WARNING]   " + Caller(line2) + ":  a1 2\n");
  EXPECT_EQ(rest(2), "[INFO]   " + Caller(line3) + ": path=/  x\n");
  EXPECT_NE(rest(3).find(":  d 1\n"), std::string::npos);
  // The first line end belongs to the message and the second one closes the entry.
  EXPECT_NE(rest(4).find(":  corvane version: 1.0.0\n\n"), std::string::npos);
  EXPECT_EQ(rest(5), "[ERROR]   " + Caller(line6) + ":  Failed to unpack config: EOF\n");
  // Puts the shared logger back to info and the start-up form, and so lets go of the capturing
  // writer.
  InitDefaultLog();
}

}  // namespace
}  // namespace corvane::logger
