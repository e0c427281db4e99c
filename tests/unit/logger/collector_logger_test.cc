#include "logger/collector_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace corvane::logger {
namespace {

TEST(CollectorRecord, QuotesOnlyWhatWouldBreakTheLine) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  };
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
      {{{"odd key", "v"}}, R"(ERROR msg "odd key"=v)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kError, "msg", c.attrs), c.want);
  }
}

TEST(CollectorRecord, LevelTextsAndMessageUnchanged) {
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kDebug, "a b", {}), "DEBUG a b");
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kInfo, "x=y \"z\"", {}), "INFO x=y \"z\"");
  EXPECT_EQ(FormatCollectorRecord(CollectorLevel::kWarn, "", {}), "WARN ");
}

TEST(CollectorLogger, DropsRecordsBelowItsMinimumLevel) {
  std::vector<std::string> got;
  CollectorLogger logger([&](std::string_view r) { got.emplace_back(r); }, CollectorLevel::kInfo);
  logger.Debug("conntrack probably not loaded");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("failed to retrieve conntrack stats", {{"error", util::Error("x y")}});
  EXPECT_EQ(got,
            (std::vector<std::string>{"INFO i", "WARN w",
                                      R"(ERROR failed to retrieve conntrack stats error="x y")"}));
}

TEST(CollectorDate, LocalDateAndTimeWithoutFraction) {
  setenv("TZ", "UTC-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(FormatCollectorDate(1741054530), "2025/03/04 10:15:30 ");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace corvane::logger
