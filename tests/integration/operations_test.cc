// What an operator meets around the service: the log on standard error, a
// hang-up, --check-config and the manual page; the real binary each time, in
// a network namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

using std::chrono::seconds;

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }
};

// Waits until `text()` holds `needle`, for at most five seconds.
template <typename Text>
bool WaitFor(Text text, const std::string& needle) {
  for (int i = 0; i < 500; ++i) {
    if (text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// log_path "-": after the start-up text form, the file line form on standard
// error, and no file of that name anywhere.
TEST_F(OperationsTest, ADashLogPathLogsToStandardErrorInTheFileLineForm) {
  NetNs ns;
  TempDir dir;
  WriteFile(dir.File("corvane.yaml"), "log:\n  log_path: \"-\"\n  max_size: 1KB\n");
  Subprocess p(ns.Exec(
      {"sh", "-c", "cd " + dir.Path() + " && exec " + CorvaneBinary() + " --config=corvane.yaml"}));
  bool ready = false;
  for (int i = 0; i < 1000 && !ready && p.Running(); ++i) {
    ready = Fetch(ns, 9122, "GET", "/healthz").status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready) << p.Stderr();
  // Enough entries to pass max_size many times over: nothing rotates.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Fetch(ns, 9122, "GET", "/metrics").status, 200u);
  p.Signal(SIGTERM);
  const auto st = p.Wait(seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  const std::string err = p.Stderr();
  ExpectInOrder(err, {"level=info msg=\"corvane version: 1.0.0\\n\"\n",
                      "level=info msg=\"CommonConfig file loaded\"\n"});
  static const std::regex kFileLine(
      R"(\n\[INFO\] \d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)  \[src/exporter/server\.cc:\d+\]:  Server is running on 0\.0\.0\.0:9122\n)");
  EXPECT_TRUE(std::regex_search(err, kFileLine)) << err;
  ExpectInOrder(err, {"Using command-line parameters", "service received signal: terminated",
                      "Exit exporter server completed"});
  EXPECT_FALSE(std::filesystem::exists(dir.File("-")));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename(), "corvane.yaml");
    ++files;
  }
  EXPECT_EQ(files, 1) << "no log file beside the configuration";
}

// A hang-up neither ends the service nor stops it: one record per signal,
// during set-up as well as while serving.
TEST_F(OperationsTest, SighupIsIgnoredDuringSetUpAndLoggedWhileServing) {
  NetNs ns;
  TempDir dir;
  // A FIFO as the configuration file holds set-up at its first read, after the
  // version line, until the test writes the file.
  const std::string fifo = dir.File("corvane.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Subprocess p(ns.Exec({CorvaneBinary(), "--config=" + fifo}));
  ASSERT_TRUE(WaitFor([&] { return p.Stderr(); }, "corvane version")) << p.Stderr();
  p.Signal(SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(p.Running()) << "a hang-up during set-up ended the process";
  WriteFile(fifo, "log:\n  log_path: " + dir.File("corvane.log") + "\n");
  bool ready = false;
  for (int i = 0; i < 1000 && !ready && p.Running(); ++i) {
    ready = Fetch(ns, 9122, "GET", "/healthz").status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready) << p.Stderr();

  const auto log = [&] { return ReadFile(dir.File("corvane.log")); };
  for (int n = 1; n <= 2; ++n) {
    p.Signal(SIGHUP);
    for (int i = 0; i < 500 && CountOf(log(), "SIGHUP received, still serving") < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CountOf(log(), "SIGHUP received, still serving"), n) << log();
    EXPECT_EQ(Fetch(ns, 9122, "GET", "/healthz").status, 200u);
  }
  EXPECT_EQ(log().find("service received signal"), std::string::npos) << log();

  p.Signal(SIGTERM);
  const auto st = p.Wait(seconds(10));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(WIFEXITED(*st)) << "wait status " << *st;
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  ExpectInOrder(log(), {"SIGHUP received, still serving", "SIGHUP received, still serving",
                        "service received signal: terminated", "Stopping Server",
                        "Exit exporter server completed"});
}

// --check-config: nothing and status 0 for a good file; one line per problem
// and status 1 otherwise. It writes no log file and binds nothing: a service
// already listening on the port in the same namespace does not disturb it.
TEST_F(OperationsTest, CheckConfigReportsEachProblemNamingItsKey) {
  NetNs ns;
  CorvaneInstance running(ns);  // holds 0.0.0.0:9122
  TempDir dir;
  const std::string log = dir.File("never.log");
  const std::string logKeys = "log:\n  log_path: " + log + "\n";
  auto file = [&](const std::string& name, const std::string& content) {
    WriteFile(dir.File(name), content);
    return dir.File(name);
  };
  const std::string unreadable = file("unreadable.yaml", logKeys);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> lines;  // standard error, line by line
    bool asNobody = false;
  };
  const std::string missing = dir.File("missing.yaml");
  const std::vector<Case> cases = {
      {"good",
       file("good.yaml", logKeys + "  level: Debug\n  max_size: 1 MiB\nport: 9200\n"
                                   "address: \"[::1]\"\nscrape_uri: http://x/\n"),
       {}},
      {"syntax error",
       file("syntax.yaml", "port: [9300\n"),
       {dir.File("syntax.yaml") + ": yaml: line 2, column 1: end of sequence flow not found"}},
      {"wrong type",
       file("type.yaml", logKeys + "port: abc\n"),
       {dir.File("type.yaml") + ":3: port: \"abc\" is not a whole number"}},
      {"unknown keys",
       file("unknown.yaml", logKeys + "  colour: blue\nprot: 1\n"),
       {dir.File("unknown.yaml") + ":3: log.colour: unknown key",
        dir.File("unknown.yaml") + ":4: prot: unknown key"}},
      {"unreadable",
       unreadable,
       {unreadable + ": open " + unreadable + ": permission denied"},
       true},
      {"missing", missing, {missing + ": open " + missing + ": no such file or directory"}},
      {"bad level",
       file("level.yaml", logKeys + "  level: warning\n"),
       {dir.File("level.yaml") + ":3: log.level: \"warning\" is not debug, info or warn"}},
      {"bad size",
       file("size.yaml", logKeys + "  max_size: lots\n"),
       {dir.File("size.yaml") +
        ":3: log.max_size: invalid size \"lots\": parsing \"\": invalid syntax"}},
      {"bad age",
       file("age.yaml", logKeys + "  max_age: 7d\n"),
       {dir.File("age.yaml") + ":3: log.max_age: \"7d\" is not a whole number"}},
      {"address without brackets",
       file("address.yaml", logKeys + "address: \"::1\"\n"),
       {dir.File("address.yaml") +
        ":3: address: listen tcp: address ::1:9122: too many colons in address"}},
      {"port out of range",
       file("port.yaml", logKeys + "port: 65536\n"),
       {dir.File("port.yaml") + ":3: port: listen tcp: address 65536: invalid port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {CorvaneBinary(), "--check-config", "--config=" + c.path};
    if (c.asNobody) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    Subprocess p(ns.Exec(argv));
    const auto st = p.Wait(seconds(10));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), c.lines.empty() ? 0 : 1);
    std::string want;
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(p.Stderr(), want);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  EXPECT_EQ(running.Get("/healthz").status, 200u);
}

// The manual page: every section an operator looks for, and the tools that
// read manual pages take it without a warning.
TEST_F(OperationsTest, TheManualPageReadsCleanly) {
  TempDir dir;
  int status = -1;
  const std::string page = test::Run({CorvaneBinary(), "--help-man"}, &status);
  EXPECT_EQ(status, 0);
  ExpectInOrder(page,
                {".TH corvane 1\n", ".SH NAME\ncorvane \\- ", ".SH SYNOPSIS", ".SH DESCRIPTION",
                 ".SH OPTIONS", "\\-\\-help\\-long", "\\-\\-help\\-man", "\\-\\-config",
                 "\\-\\-use_ratelimit", "\\-\\-check\\-config", ".SH \"FILES\"", "corvane.yaml",
                 "corvane.log", ".SH \"SIGNALS\"", "SIGHUP", ".SH \"EXIT STATUS\""});
  const std::string path = dir.File("corvane.1");
  WriteFile(path, page);
  EXPECT_EQ(test::Run({"lexgrog", path}, &status),
            path + ": \"corvane - expose the network metrics of this host to Prometheus\"\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::Run({"sh", "-c", "MANWIDTH=80 man --warnings -l " + path + " 2>&1 >/dev/null"}),
            "");
}

}  // namespace
}  // namespace corvane::test
