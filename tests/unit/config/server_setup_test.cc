// SetUp's handling of the three configuration layers: defaults, the file, and
// the command line, whose scrape URI always has the last word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exporter/server.h"
#include "temp_dir.h"

namespace corvane::exporter {
namespace {

namespace fs = std::filesystem;

TEST(ServerSetUp, TheCommandLineScrapeUriAlwaysReplacesTheFilesOne) {
  const test::TempDir tmp;
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "corvane.yaml").string();
  std::ofstream(config) << "scrape_uri: http://file/\ninsecure: true\nport: 9300\n"
                           "metricsPath: /stats\nlog:\n  log_path: "
                        << (dir / "corvane.log").string() << "\n";
  struct Case {
    std::vector<std::string> args;
    std::string scrapeUri;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-s", "http://cmd:1/m"}, "http://cmd:1/m"},
      {{"--scrape_uri=ftp://cmd/"}, ""},  // refused by the option check
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--config=" + config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Server s("corvane", "1.0.0", "corvane", args);
    ASSERT_TRUE(s.SetUp());
    EXPECT_EQ(s.ExporterConfig.ScrapeUri, c.scrapeUri) << testing::PrintToString(c.args);
    EXPECT_TRUE(s.ExporterConfig.Insecure);
    EXPECT_EQ(s.CommonConfig.Port, 9300);
    EXPECT_EQ(s.CommonConfig.MetricsPath, "/stats");
    EXPECT_EQ(s.CommonConfig.Address, "0.0.0.0");
    EXPECT_EQ(s.Options().configFile, config);
  }
}

TEST(ServerSetUp, ALogSizeThatDoesNotParseFailsSetUp) {
  const test::TempDir tmp;
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "corvane.yaml").string();
  std::ofstream(config) << "log:\n  max_size:\n  log_path: " << (dir / "corvane.log").string()
                        << "\n";
  Server s("corvane", "1.0.0", "corvane", {"--config=" + config});
  const util::Result<void> r = s.SetUp();
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "corvane.log"));
}

}  // namespace
}  // namespace corvane::exporter
