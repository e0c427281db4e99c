// SetUp's handling of the three configuration layers: defaults, the file, and
// the command line, whose scrape URI always has the last word; and what Run
// hands back for main to print.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exporter/check_config.h"
#include "exporter/exporter.h"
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
    config::CommandLine options;
    ASSERT_TRUE(config::ParseCommandLine("corvane", args, &options).proceed);
    const auto s = exporter::SetUp("corvane", "1.0.0", options);
    ASSERT_TRUE(s);
    const ServiceConfig& built = (*s)->Config();
    EXPECT_EQ(built.settings.scrapeUri, c.scrapeUri) << testing::PrintToString(c.args);
    EXPECT_TRUE(built.settings.insecure);
    EXPECT_EQ(built.common.port, 9300);
    EXPECT_EQ(built.common.metricsPath, "/stats");
    EXPECT_EQ(built.common.address, "0.0.0.0");
    EXPECT_EQ(built.options.configFile, config);
  }
}

TEST(ServerSetUp, ALogSizeThatDoesNotParseFailsSetUp) {
  const test::TempDir tmp;
  const fs::path dir = tmp.Path();
  const std::string config = (dir / "corvane.yaml").string();
  std::ofstream(config) << "log:\n  max_size:\n  log_path: " << (dir / "corvane.log").string()
                        << "\n";
  config::CommandLine options;
  const std::vector<std::string> args = {"--config=" + config};
  ASSERT_TRUE(config::ParseCommandLine("corvane", args, &options).proceed);
  const auto r = exporter::SetUp("corvane", "1.0.0", options);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "corvane.log"));
}

// --check-config judges the listen and path options as start-up would take
// them, after the file's problems.
TEST(ServerSetUp, CheckConfigJudgesTheListenAndPathOptions) {
  const test::TempDir tmp;
  const std::string config = (fs::path(tmp.Path()) / "corvane.yaml").string();
  std::ofstream(config) << "port: 99999\n";
  config::CommandLine options;
  const std::vector<std::string> args = {"--config=" + config, "--web.listen-address=::1:9300",
                                         "--web.listen-address=[::1]:9301",
                                         "--web.telemetry-path=favicon"};
  ASSERT_TRUE(config::ParseCommandLine("corvane", args, &options).proceed);
  EXPECT_EQ(CheckConfiguration(options),
            (std::vector<std::string>{
                config + ":1: port: listen tcp: address 99999: invalid port",
                "--web.listen-address=::1:9300: listen tcp: address ::1:9300: too many colons in "
                "address",
                "--web.telemetry-path \"favicon\": it must begin with \"/\""}));
}

// With the namespaces on, their path must be one the router can take beside
// the metrics path; off, it is not judged.
TEST(ServerSetUp, CheckConfigJudgesTheNamespacesPathWhereItIsServed) {
  const test::TempDir tmp;
  const std::string config = (fs::path(tmp.Path()) / "corvane.yaml").string();
  std::ofstream(config) << "metricsPath: /stats\nnetns:\n  path: /stats\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--netns"}, {config + ":3: netns.path: \"/stats\": another route has that path"}},
      {{"--netns", "--web.telemetry-path=/metrics"}, {}},
  };
  for (const Case& c : cases) {
    config::CommandLine options;
    std::vector<std::string> args = {"--config=" + config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(config::ParseCommandLine("corvane", args, &options).proceed);
    EXPECT_EQ(CheckConfiguration(options), c.want) << testing::PrintToString(c.args);
  }
}

// The command line's own endings come back to the caller, which prints them:
// set-up never ends the process.
TEST(ServerSetUp, HelpAndCommandLineErrorsAreReturnedForMainToPrint) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
    std::string stdoutStart;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: corvane [<flags>]\n", ""},
      {{"--help-man"}, 0, "", ".TH corvane 1\n"},
      {{"--version"}, 1, "corvane: error: unknown long flag '--version', try --help\n", ""},
  };
  for (const Case& c : cases) {
    const ProcessEnd r = exporter::Run("corvane", "1.0.0", "corvane", c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.stderrText.rfind(c.stderrStart, 0), 0u) << r.stderrText;
    EXPECT_EQ(r.stdoutText.rfind(c.stdoutStart, 0), 0u) << r.stdoutText;
  }
}

}  // namespace
}  // namespace corvane::exporter
