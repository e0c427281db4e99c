// The configuration file, both passes: LoadConfig onto the common
// configuration and Unpack onto the exporter settings, with their log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "config/settings.h"
#include "config/yaml_decode.h"
#include "exporter/config.h"
#include "temp_dir.h"
#include "util/quote.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using exporter::Config;

// A line of the start-up text form.
std::string Line(std::string_view level, std::string_view message) {
  return fmt::format("level={} msg={}\n", level, util::quote(message));
}

std::string Describe(const Config& c) {
  return fmt::format(
      "level={} log_path={} max_size={} max_age={} address={} port={} metricsPath={}",
      util::quote(c.Logging.Level), util::quote(c.Logging.LogPath), util::quote(c.Logging.MaxSize),
      c.Logging.MaxAge, util::quote(c.Address), c.Port, util::quote(c.MetricsPath));
}

class ConfigFileTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A fresh logger in the start-up form that captures its lines.
  std::unique_ptr<logger::Logger> NewLogger() {
    lines_.clear();
    logger::LoggerOptions o;
    o.stderrWriter = std::make_unique<test::CaptureWriter>(captured_);
    auto log = std::make_unique<logger::Logger>(std::move(o));
    log->InitDefaultLog();
    return log;
  }

  test::TempDir tmp_;
  const fs::path dir_{tmp_.Path()};
  // What the logger of NewLogger wrote, one entry per line.
  std::shared_ptr<test::Captured> captured_ = std::make_shared<test::Captured>();
  std::vector<std::string>& lines_ = captured_->lines;
};

struct LoadCase {
  std::string name;
  std::string content;
  std::function<void(Config&)> want;  // applied to the defaults
  std::string failure;                // "" when the file loads
};

TEST_F(ConfigFileTest, LoadConfigLaysTheFileOverTheDefaults) {
  const std::vector<LoadCase> cases = {
      {"empty", "", [](Config&) {}, ""},
      {"only comments", "# nothing here\n", [](Config&) {}, ""},
      {"null document", "~\n", [](Config&) {}, ""},
      {"only port", "port: 9300\n", [](Config& c) { c.Port = 9300; }, ""},
      {"only level", "log:\n  level: debug\n", [](Config& c) { c.Logging.Level = "debug"; }, ""},
      {"everything",
       "log:\n  level: warn\n  log_path: /tmp/x.log\n  max_size: 1MB\n  max_age: 3\n"
       "address: 127.0.0.1\nport: 9200\nmetricsPath: /stats\n",
       [](Config& c) {
         c.Logging = {"warn", "/tmp/x.log", "1MB", 3};
         c.Address = "127.0.0.1";
         c.Port = 9200;
         c.MetricsPath = "/stats";
       },
       ""},
      {"keys without value", "address:\nport:\nlog:\n  max_size:\n  max_age: ~\n  level: null\n",
       [](Config& c) {
         c.Address = "";
         c.Port = 0;
         c.Logging.MaxSize = "";
         c.Logging.MaxAge = 0;
         c.Logging.Level = "";
       },
       ""},
      {"a section without keys", "log:\nport: 9300\n", [](Config& c) { c.Port = 9300; }, ""},
      {"keys match with their case", "Port: 1\nmetricspath: /x\nLOG:\n  level: debug\n",
       [](Config&) {}, ""},
      {"unknown keys", "scrape_uri: http://x/\nfoo: [1, 2]\nport: 9300\n",
       [](Config& c) { c.Port = 9300; }, ""},
      {"numbers", "port: 99999999999\nlog:\n  max_age: -1\n",
       [](Config& c) {
         c.Port = 99999999999;
         c.Logging.MaxAge = -1;
       },
       ""},
      {"number forms", "port: 0x2400\nlog:\n  max_age: 1e1\n",
       [](Config& c) {
         c.Port = 9216;
         c.Logging.MaxAge = 10;
       },
       ""},
      {"scalars are text", "address: 127\nmetricsPath: \"/a: b\"\nlog:\n  level: true\n",
       [](Config& c) {
         c.Address = "127";
         c.MetricsPath = "/a: b";
         c.Logging.Level = "true";
       },
       ""},
      {"the last of a repeated key", "port: 1\nport: 2\n", [](Config& c) { c.Port = 2; }, ""},
      {"aliases", "base: &p 9400\nport: *p\n", [](Config& c) { c.Port = 9400; }, ""},
      {"only the first document", "port: 9300\n---\nport: 9400\n---\n[ not yaml\n",
       [](Config& c) { c.Port = 9300; }, ""},
      {"a port that is not a number", "port: abc\naddress: 127.0.0.1\n",
       [](Config& c) { c.Address = "127.0.0.1"; },
       "yaml: unmarshal errors: line 1: key \"port\": \"abc\" is not a whole number"},
      {"several bad values",
       "port: \"9300\"\nlog:\n  max_age: [1]\n  level: debug\n  max_size: {a: b}\n"
       "address: 10.0.0.1\nmetricsPath: /1.5\n",
       [](Config& c) {
         c.Logging.Level = "debug";
         c.Address = "10.0.0.1";
         c.MetricsPath = "/1.5";
       },
       "yaml: unmarshal errors: line 1: key \"port\": \"9300\" is not a whole number; "
       "line 3: key \"max_age\": a sequence is not a whole number; "
       "line 5: key \"max_size\": a mapping is not text"},
      {"numbers out of range", "port: 99999999999999999999\nlog:\n  max_age: 1.5\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: key \"port\": \"99999999999999999999\" is not in the "
       "range of a whole number; line 3: key \"max_age\": \"1.5\" is not a whole number"},
      {"a section that is not a mapping", "log: debug\nport: 9300\n",
       [](Config& c) { c.Port = 9300; },
       "yaml: unmarshal errors: line 1: key \"log\": \"debug\" is not a mapping"},
      {"a long bad value is cut", "port: " + std::string(100, '7') + "x\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: key \"port\": \"" + std::string(64, '7') +
           "\"... is not a whole number"},
      {"a list", "- port: 9300\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: a sequence is not a mapping"},
      {"a scalar", "port 9300\n", [](Config&) {},
       "yaml: unmarshal errors: line 1: \"port 9300\" is not a mapping"},
      {"not YAML", "port: 9300\naddress: [1\n", [](Config&) {},
       "yaml: line 3, column 1: end of sequence flow not found"},
      {"tabs", "port: 9300\nlog:\n\tlevel: debug\n", [](Config&) {},
       "yaml: line 3, column 7: illegal map value"},
  };
  for (const LoadCase& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    auto log = NewLogger();
    Config got;
    exporter::LoadConfig(path, got, *log);
    Config want;
    c.want(want);
    EXPECT_EQ(Describe(got), Describe(want)) << c.name;
    const std::vector<std::string> wantLines =
        c.failure.empty()
            ? std::vector<std::string>{Line("info", "Loaded config file from: " + path),
                                       Line("info", "CommonConfig file loaded")}
            : std::vector<std::string>{Line("error", "Failed to parse config file: " + c.failure),
                                       Line("info", "Use default config")};
    EXPECT_EQ(lines_, wantLines) << c.name;
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadKeepsTheDefaults) {
  struct Case {
    std::string name;
    std::string path;
    std::string failure;
  };
  const std::string missing = (dir_ / "missing.yaml").string();
  const std::string big = Write("big.yaml", std::string(10 << 20, '#'));
  const std::vector<Case> cases = {
      {"missing", missing, "open " + missing + ": no such file or directory"},
      {"a directory", dir_.string(), "read " + dir_.string() + ": is a directory"},
      {"10 MB", big, "read " + big + ": file larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    auto log = NewLogger();
    Config got;
    exporter::LoadConfig(c.path, got, *log);
    EXPECT_EQ(Describe(got), Describe(Config{})) << c.name;
    EXPECT_EQ(lines_,
              (std::vector<std::string>{Line("error", "Failed to read config file: " + c.failure),
                                        Line("info", "Use default config")}))
        << c.name;
  }
}

TEST_F(ConfigFileTest, GarbageNeverCrashesAndKeepsTheDefaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"binary", std::string("\x00\x01\x02\xff\xfe\x7f port: 1\n", 16)},
      {"deep flow nesting", std::string(100000, '[')},
      {"deep block nesting",
       [] {
         std::string s;
         for (int i = 0; i < 2500; ++i) s += std::string(i, ' ') + "a:\n";
         return s;
       }()},
      {"unclosed flow mapping", "{port: 1, address: x\n"},
  };
  for (const auto& [name, content] : cases) {
    const std::string path = Write("corvane.yaml", content);
    auto log = NewLogger();
    Config got;
    exporter::LoadConfig(path, got, *log);
    EXPECT_EQ(Describe(got), Describe(Config{})) << name;
    ASSERT_EQ(lines_.size(), 2u) << name;
    EXPECT_EQ(lines_[0].rfind("level=error msg=\"Failed to parse config file: yaml: ", 0), 0u)
        << name << ": " << lines_[0];
    EXPECT_EQ(lines_[1], Line("info", "Use default config")) << name;
  }
}

// YAML may come in UTF-16 with a byte order mark; the decoder reads it like
// UTF-8 rather than refusing it.
TEST_F(ConfigFileTest, AUtf16FileWithItsMarkIsRead) {
  const std::string path = Write("corvane.yaml", std::string("\xff\xfe"
                                                             "p\0o\0r\0t\0:\0 \0"
                                                             "1\0\n\0",
                                                             18));
  auto log = NewLogger();
  Config got;
  exporter::LoadConfig(path, got, *log);
  EXPECT_EQ(got.Port, 1);
  for (const std::string& line : lines_)
    EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
}

TEST_F(ConfigFileTest, AnEmptyConfigOptionReadsTheDefaultFile) {
  auto log = NewLogger();
  Config got;
  exporter::LoadConfig("", got, *log);
  ASSERT_FALSE(lines_.empty());
  // Whether or not this machine has the file, its path is the one read.
  const bool present = fs::exists("/etc/tamlo-exporter/corvane.yaml");
  EXPECT_NE(lines_[0].find(present ? "/etc/tamlo-exporter/corvane.yaml"
                                   : "open /etc/tamlo-exporter/corvane.yaml: no such file"),
            std::string::npos)
      << lines_[0];
}

TEST_F(ConfigFileTest, AMetricsPathNoRouteCanTakeIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"metricsPath: /healthz\n", "\"/healthz\": another route has that path"},
      {"metricsPath: /favicon.ico\n", "\"/favicon.ico\": another route has that path"},
      {"metricsPath: /\n", "\"/\": another route has that path"},
      {"metricsPath: stats\n", "\"stats\": it must begin with \"/\""},
      {"metricsPath:\n", "\"\": it must begin with \"/\""},
  };
  for (const auto& [content, problem] : cases) {
    const std::string path = Write("corvane.yaml", content + "port: 9300\n");
    auto log = NewLogger();
    Config got;
    exporter::LoadConfig(path, got, *log);
    EXPECT_EQ(got.MetricsPath, "/metrics") << content;
    EXPECT_EQ(got.Port, 9300) << content;
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          Line("info", "Loaded config file from: " + path),
                          Line("info", "CommonConfig file loaded"),
                          Line("error", "Invalid metricsPath " + problem + "; using /metrics")}))
        << content;
  }
}

TEST_F(ConfigFileTest, UnpackReadsTheExporterSettings) {
  struct Case {
    std::string name;
    std::string content;
    std::string wantUri;
    bool wantInsecure;
    std::string failure;  // "" for success
  };
  const std::vector<Case> cases = {
      {"both keys", "scrape_uri: http://x:1/m\ninsecure: false\nport: 1\n", "http://x:1/m", false,
       ""},
      {"YAML 1.1 switch", "insecure: yes\n", "http://before/", true, ""},
      {"switch off", "insecure: Off\n", "http://before/", false, ""},
      {"keys without value", "scrape_uri:\ninsecure:\n", "", false, ""},
      {"null document", "---\n", "http://before/", true, ""},
      {"empty file", "", "http://before/", true, "EOF"},
      {"only comments", "# scrape_uri: x\n", "http://before/", true, "EOF"},
      {"a bad switch", "insecure: maybe\nscrape_uri: http://y/\n", "http://y/", true,
       "yaml: unmarshal errors: line 1: key \"insecure\": \"maybe\" is not true or false"},
      {"a quoted switch", "insecure: \"false\"\n", "http://before/", true,
       "yaml: unmarshal errors: line 1: key \"insecure\": \"false\" is not true or false"},
      {"not YAML", "scrape_uri: [\n", "http://before/", true,
       "yaml: line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("corvane.yaml", c.content);
    auto log = NewLogger();
    config::Settings got;
    got.ScrapeUri = "http://before/";
    got.Insecure = true;
    const util::Result<void> r = config::Unpack(path, got, *log);
    EXPECT_EQ(got.ScrapeUri, c.wantUri) << c.name;
    EXPECT_EQ(got.Insecure, c.wantInsecure) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.failure) << c.name;
    }
    EXPECT_TRUE(lines_.empty()) << c.name << ": " << lines_.front();
  }
}

TEST_F(ConfigFileTest, UnpackOfAPathThatIsNotAFile) {
  const std::string missing = (dir_ / "missing.yaml").string();
  for (const std::string& path : {missing, std::string()}) {
    auto log = NewLogger();
    config::Settings got{"http://before/", true};
    EXPECT_TRUE(config::Unpack(path, got, *log));
    EXPECT_EQ(got.ScrapeUri, "http://before/");
    EXPECT_EQ(lines_, (std::vector<std::string>{Line("error", path + " file not found")}));
  }
  // A socket has a status but cannot be opened.
  {
    const std::string sock = (dir_ / "s").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto log = NewLogger();
    config::Settings got;
    const util::Result<void> r = config::Unpack(sock, got, *log);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + sock + ": no such device or address");
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          Line("error", "Failed to open config file: " + r.error().text())}));
  }
  // A directory opens but does not read: a decoding failure, not an open one.
  auto log = NewLogger();
  config::Settings got;
  const util::Result<void> r = config::Unpack(dir_.string(), got, *log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir_.string() + ": is a directory");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace corvane
