// The process's own figures from /proc/<pid>/stat: fields counted from the
// command name's last ')', and refusals that name the file.
#include "kernel/process_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvane::kernel {
namespace {

// A stat line from a real process, with fields 14, 15, 22, 23 and 24 set to
// 11, 22, 333, 4444 and 55.
std::string StatLine(const std::string& command) {
  // After the closing parenthesis the state letter is field 3, so field 14 is the twelfth word
  // there: S is 3, the first 1 is 4, and 11 lands on 14. Adding or dropping a word shifts every
  // later figure.
  return "4242 (" + command +
         ") S 1 4242 4242 0 -1 4194560 2000 0 3 0 11 22 0 0 20 0 9 0 333 4444 55 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 17926 0 0 0 17 3 0 0 0 0 0";
}

TEST(ParseProcessStat, CountsFieldsFromTheLastParenthesis) {
  // For "x) (y" the line reads "4242 (x) (y) S ...". Counting from the first ')' would make "(y)"
  // field 3 and give a utime of 0, the value one place earlier.
  for (const char* command : {"corvane", "a b", "x) (y", ")", ""}) {
    const auto s = ParseProcessStat(StatLine(command), "/proc/self/stat");
    ASSERT_TRUE(s) << command << ": " << s.error().Text();
    EXPECT_EQ(s->utimeTicks, 11u) << command;
    EXPECT_EQ(s->stimeTicks, 22u);
    EXPECT_EQ(s->startTimeTicks, 333u);
    EXPECT_EQ(s->virtualBytes, 4444u);
    EXPECT_EQ(s->residentPages, 55u);
  }
}

TEST(ParseProcessStat, RefusesWhatIsNoStatLine) {
  // A line that ends at its ')' counts as having no command name. "S 1 2 3" stops at field 6,
  // short of 14.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4242 corvane S 1", "invalid /p: no command name"},
      {"4242 (corvane)", "invalid /p: no command name"},
      {"4242 (corvane) S 1 2 3", "invalid /p: no field 14"},
      {"4242 (c) S 1 4242 4242 0 -1 4194560 2000 0 3 0 x 22",
       "invalid /p: field 14 is not a number"},
  };
  for (const auto& [text, error] : cases) {
    const auto s = ParseProcessStat(text, "/p");
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().Text(), error) << text;
  }
}

TEST(ReadProcessStats, OfThisProcess) {
  const auto p = ReadProcessStats();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_GT(p->residentBytes, 0u);
  EXPECT_GE(p->virtualBytes, p->residentBytes);
  EXPECT_GT(p->openFds, 0u);
  EXPECT_GE(p->maxFds, p->openFds);
  // The bound needs seconds since the epoch (1.6e9 is in 2020); seconds since boot would fall far
  // below it.
  EXPECT_GT(p->startTimeSeconds, 1.6e9);
}

}  // namespace
}  // namespace corvane::kernel
