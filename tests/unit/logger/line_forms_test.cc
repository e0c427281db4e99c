/*
 * Pins down the exact bytes of the logger's line forms: the file line, the plain text line and the
 * coloured text line, along with the time formats and level names they use. Most tests are tables
 * of cases; a loop builds an Entry from each case, formats it and compares the result with the
 * wanted string. Times derive from one fixed instant seen through fixed zones, so results don't
 * depend on the machine. The test of the local zone changes the process environment and clears it
 * again.
 */
#include "logger/line_forms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace corvane::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2025-03-04 02:15:30 UTC, 10:15:30 eight hours east of it.
const TimePoint kT0{seconds(1741054530)};
const TimeZone kEast8 = TimeZone::Fixed(8 * 3600, "CST");
const TimeZone kUtc = TimeZone::Fixed(0, "UTC");
// An offset with a half hour, to test the minutes: 02:15:30 UTC less 3:30 is 22:45:30 on the day
// before, shown as -03:30.
const TimeZone kWest330 = TimeZone::Fixed(-(3 * 3600 + 30 * 60), "NST");

struct FileCase {
  Level level;
  std::string message;
  TimePoint time;
  // Dereferenced for every case, so it must point to one of the zone constants above and never be
  // null.
  const TimeZone* zone;
  std::optional<Location> caller;
  std::vector<Field> fields;
  std::string want;
};

// Fields keep the order they were given in. Those holding a util::Error are left out whatever
// their key: both "error" and "e" vanish from the wanted lines. Trailing zeros of the fraction are
// dropped, so 500 ms shows as .5, 120 ms as .12, and a whole second has no fraction at all.
TEST(FileLine, RendersTheTemplateByteForByte) {
  const std::vector<FileCase> cases = {
      {Level::kWarning,
       "support level is [debug,info,warn]",
       kT0 + milliseconds(500),
       &kEast8,
       Location("/src/logger/logger.cc", 47),
       {},
       "[WARNING] 2025-03-04T10:15:30.5+08:00  [/src/logger/logger.cc:47]:  support level is "
       "[debug,info,warn]\n"},
      {Level::kError,
       "Failed to encode healthz response",
       kT0 + milliseconds(123),
       &kEast8,
       Location("/src/server/server.cc", 120),
       {{"method", "GET"}, {"path", "/healthz"}, {"error", util::Error("broken pipe")}},
       "[ERROR] 2025-03-04T10:15:30.123+08:00  [/src/server/server.cc:120]: method=GET "
       "path=/healthz  Failed to encode healthz response\n"},
      // No caller, no fields: level, time, two blanks, colon, two blanks, message.
      {Level::kInfo,
       "Server gracefully stopped",
       kT0,
       &kEast8,
       std::nullopt,
       {},
       "[INFO] 2025-03-04T10:15:30+08:00  :  Server gracefully stopped\n"},
      {Level::kInfo, "m", kT0, &kUtc, std::nullopt, {}, "[INFO] 2025-03-04T02:15:30Z  :  m\n"},
      {Level::kInfo,
       "m",
       kT0 + milliseconds(120),
       &kUtc,
       std::nullopt,
       {},
       "[INFO] 2025-03-04T02:15:30.12Z  :  m\n"},
      {Level::kInfo,
       "m",
       kT0 + nanoseconds(1),
       &kUtc,
       std::nullopt,
       {},
       "[INFO] 2025-03-04T02:15:30.000000001Z  :  m\n"},
      // Before 1970 the fraction still counts forward from the whole second.
      {Level::kInfo,
       "m",
       TimePoint(milliseconds(-1500)),
       &kUtc,
       std::nullopt,
       {},
       "[INFO] 1969-12-31T23:59:58.5Z  :  m\n"},
      {Level::kInfo,
       "m",
       kT0,
       &kWest330,
       std::nullopt,
       {},
       "[INFO] 2025-03-03T22:45:30-03:30  :  m\n"},
      // A message that ends with a line end leaves an empty line behind it.
      {Level::kInfo,
       "corvane version: 1.0.0\n",
       kT0,
       &kUtc,
       std::nullopt,
       {},
       "[INFO] 2025-03-04T02:15:30Z  :  corvane version: 1.0.0\n\n"},
      {Level::kDebug,
       "m",
       kT0,
       &kUtc,
       std::nullopt,
       {{"n", -5}, {"ok", true}, {"at", kT0 + milliseconds(500)}, {"e", util::Error("gone")}},
       "[DEBUG] 2025-03-04T02:15:30Z  : n=-5 ok=true at=2025-03-04 02:15:30.5 +0000 UTC  m\n"},
      {static_cast<Level>(9),
       "m",
       kT0,
       &kUtc,
       std::nullopt,
       {},
       "[UNKNOWN] 2025-03-04T02:15:30Z  :  m\n"},
  };
  for (const FileCase& c : cases) {
    // A missing caller is passed as a null pointer. Otherwise the entry points into the case
    // itself, which outlives it.
    const Entry entry{c.level, c.message, c.time, c.caller ? &*c.caller : nullptr, c.fields};
    EXPECT_EQ(FormatFileLine(entry, *c.zone), c.want);
  }
}

// Message, path and field values here contain the template's own placeholder words. Filling in the
// template by repeated search and replace would expand them a second time; they must come out
// unchanged.
TEST(FileLine, PlaceholderWordsInTheEntryAreNeverExpanded) {
  const Location caller("/src/%extends%/x.cc", 3);
  const std::vector<Field> fields = {{"a", "%extends%"}, {"b", "%message%"}};
  const Entry entry{Level::kInfo, "%levelname% %time% %filename%:%lineno% %extends%", kT0, &caller,
                    fields};
  EXPECT_EQ(FormatFileLine(entry, kUtc),
            "[INFO] 2025-03-04T02:15:30Z  [/src/%extends%/x.cc:3]: a=%extends% b=%message%  "
            "%levelname% %time% %filename%:%lineno% %extends%\n");
}

TEST(FileLine, FollowsTheProcessTimeZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so "UTC-8" is eight hours east
  // and gives +08:00. tzset makes the C library take up the new value.
  setenv("TZ", "UTC-8", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(kT0 + milliseconds(500), TimeZone::Local()),
            "2025-03-04T10:15:30.5+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(kT0, TimeZone::Local()), "2025-03-04T02:15:30Z");
  EXPECT_EQ(FormatLongTime(kT0, TimeZone::Local()), "2025-03-04 02:15:30 +0000 UTC");
  // The environment belongs to the whole process, so the setting is removed to keep it from
  // reaching tests that run later.
  unsetenv("TZ");
  tzset();
}

TEST(LongTime, ShowsOffsetAndZoneName) {
  EXPECT_EQ(FormatLongTime(kT0 + milliseconds(500), kEast8), "2025-03-04 10:15:30.5 +0800 CST");
  // A zone without a name shows its offset in place of the name, hence -0500 twice. Five hours
  // back from 02:15:30 also crosses into the previous day.
  EXPECT_EQ(FormatLongTime(kT0, TimeZone::Fixed(-5 * 3600, "")), "2025-03-03 21:15:30 -0500 -0500");
}

struct TextCase {
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::string want;
};

// A value stays bare if it consists of letters, digits and signs such as - . _ / @ ^ +. A blank, a
// colon, a quote or a non-ASCII character brings quotes. An empty message drops the msg key
// altogether, whereas an empty field value leaves "empty=" with nothing after it.
TEST(TextLine, PlainQuotesWhatIsNotBare) {
  const std::vector<TextCase> cases = {
      {Level::kInfo,
       "corvane version: 1.0.0\n",
       {},
       "level=info msg=\"corvane version: 1.0.0\\n\"\n"},
      {Level::kInfo, "Use default config", {}, "level=info msg=\"Use default config\"\n"},
      {Level::kWarning, "", {}, "level=warning\n"},
      {Level::kError, "a-b.c/d@e^f_g+h1Z", {}, "level=error msg=a-b.c/d@e^f_g+h1Z\n"},
      {Level::kInfo,
       "say \"hi\" \\",
       {},
       R"(level=info msg="say \"hi\" \\")"
       "\n"},
      {Level::kInfo,
       "\a\b\f\r\t\v\x01\x7f",
       {},
       R"(level=info msg="\a\b\f\r\t\v\x01\x7f")"
       "\n"},
      {Level::kInfo, "caf\xc3\xa9", {}, "level=info msg=\"caf\xc3\xa9\"\n"},
      {Level::kInfo,
       "bad\xff nb\xc2\xa0 tag\xf3\xa0\x80\x81",
       {},
       R"(level=info msg="bad\xff nb\u00a0 tag\U000e0001")"
       "\n"},
      {Level::kError,
       "Failed to encode healthz response",
       {{"path", "/healthz"},
        {"method", "GET"},
        {"error", util::Error("broken pipe")},
        {"n", 3},
        {"ok", false},
        {"empty", ""}},
       "level=error msg=\"Failed to encode healthz response\" empty= error=\"broken pipe\" "
       "method=GET n=3 ok=false path=/healthz\n"},
      {Level::kDebug,
       "t",
       {{"at", kT0}},
       "level=debug msg=t at=\"2025-03-04 10:15:30 +0800 CST\"\n"},
      {static_cast<Level>(-1), "m", {}, "level=unknown msg=m\n"},
  };
  for (const TextCase& c : cases) {
    const Entry entry{c.level, c.message, kT0, nullptr, c.fields};
    EXPECT_EQ(FormatTextLine(entry, false, kEast8), c.want) << c.message;
  }
}

// The level is cut to four capitals, so "unknown" gives UNKN. The message is padded to 44
// characters and followed by a blank, then each field adds a blank of its own before its coloured
// key.
TEST(TextLine, ColouredPadsTheMessageAndColoursTheKeys) {
  // "corvane version: 1.0.0" has 22 characters once its line end is removed, and 44 - 22 leaves 22
  // blanks.
  const std::string pad22(22, ' ');
  // Padding counts characters, not bytes: "café" takes five bytes but gets 40 blanks. One line end
  // is removed at most, so "two\n\n" keeps the other, which counts as its fourth character. A
  // message of 50 is neither padded nor cut.
  const std::vector<TextCase> cases = {
      {Level::kInfo,
       "corvane version: 1.0.0\n",
       {},
       "\x1b[36mINFO\x1b[0m corvane version: 1.0.0" + pad22 + " \n"},
      {Level::kWarning,
       "w",
       {{"b", "x y"}, {"a", 1}},
       "\x1b[33mWARN\x1b[0m w" + std::string(43, ' ') +
           "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\"\n"},
      {Level::kError,
       std::string(50, 'e'),
       {},
       "\x1b[31mERRO\x1b[0m " + std::string(50, 'e') + " \n"},
      {Level::kPanic,
       "caf\xc3\xa9",
       {},
       "\x1b[31mPANI\x1b[0m caf\xc3\xa9" + std::string(40, ' ') + " \n"},
      {Level::kDebug, "", {}, "\x1b[37mDEBU\x1b[0m " + std::string(44, ' ') + " \n"},
      {Level::kTrace, "two\n\n", {}, "\x1b[37mTRAC\x1b[0m two\n" + std::string(40, ' ') + " \n"},
      {static_cast<Level>(7), "m", {}, "\x1b[36mUNKN\x1b[0m m" + std::string(43, ' ') + " \n"},
  };
  for (const TextCase& c : cases) {
    const Entry entry{c.level, c.message, kT0, nullptr, c.fields};
    EXPECT_EQ(FormatTextLine(entry, true, kEast8), c.want) << c.message;
  }
}

TEST(LevelText, NamesEveryLevel) {
  EXPECT_EQ(LevelText(Level::kPanic), "panic");
  EXPECT_EQ(LevelText(Level::kFatal), "fatal");
  EXPECT_EQ(LevelText(Level::kError), "error");
  EXPECT_EQ(LevelText(Level::kWarning), "warning");
  EXPECT_EQ(LevelText(Level::kInfo), "info");
  EXPECT_EQ(LevelText(Level::kDebug), "debug");
  EXPECT_EQ(LevelText(Level::kTrace), "trace");
  // A number outside the enumerators must still give a text, since the line forms print whatever
  // level an entry carries.
  EXPECT_EQ(LevelText(static_cast<Level>(42)), "unknown");
}

}  // namespace
}  // namespace corvane::logger
