// The command line, the configuration file and the rate limiter as a user
// meets them: the real binary, its exit status, standard error, log file and
// HTTP answers, each run inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "process_state.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

using std::chrono::seconds;

// Starts the service, drives it to readiness or to its end, and compares exit status, both output
// streams and log with expected texts. RunToEnd serves command lines that end by themselves,
// CorvaneInstance the runs with a generated configuration, and PrivateVarLog those whose file may
// name no log path. Logs under PrivateVarLog must be read before the process is signalled, while
// shutdown output can be checked only after it has ended. The text below opens standard error in
// these comparisons: its \\n is a backslash and an n inside the quoted message, and the final \n
// is the real line end.
constexpr char kVersionLine[] = "level=info msg=\"corvane version: 1.0.0\\n\"\n";

class ConfigLimitTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies can create a NetNs
  // at once without checking for root themselves.
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }
};

// Runs corvane to its end with `args`; returns the exit status (-1 when it
// did not end by itself within ten seconds).
int RunToEnd(const NetNs& ns, const std::vector<std::string>& args, std::string* out,
             std::string* err) {
  std::vector<std::string> argv = {CorvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The binary's path leads the vector, and Exec wraps the whole of it, so that the service itself
  // starts inside the namespace.
  Subprocess p(ns.Exec(argv));
  const auto st = p.Wait(seconds(10));
  *out = p.Stdout();
  *err = p.Stderr();
  // A timeout and a death by signal both become -1. An exit status lies between 0 and 255, so
  // neither a hang nor a crash can pass for the status a test expects.
  if (!st || !WIFEXITED(*st)) return -1;
  return WEXITSTATUS(*st);
}

TEST_F(ConfigLimitTest, ABadCommandLineEndsWithOneErrorLineAndStatusOne) {
  NetNs ns;
  // Each case pairs the arguments with the middle of the error line; the fixed start and end are
  // added in the loop. After a bare -- the word --help is a plain argument, hence unexpected and
  // no request for help. An empty size is an invalid number, whereas --config without a value is a
  // missing argument. In 1s2 the 1 has its unit and the trailing 2 has none.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"start"}, "unexpected start"},
      {{"--", "--help"}, "unexpected --help"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c", "a", "--config=b"}, "flag 'config' cannot be repeated"},
      {{"--rate_limit_interval=fast"}, "invalid duration \"fast\""},
      {{"--rate_limit_interval=1s2"}, "missing unit in duration \"1s2\""},
      {{"--rate_limit_size="}, "invalid number \"\""},
      {{"--rate_limit_size=1e30"}, "number \"1e30\" out of range"},
  };
  for (const auto& [args, message] : cases) {
    std::string out, err;
    EXPECT_EQ(RunToEnd(ns, args, &out, &err), 1) << ::testing::PrintToString(args);
    // The whole of standard error is compared, so a second message would fail the case. For -x the
    // line after the version is: corvane: error: unknown short flag '-x', try --help.
    EXPECT_EQ(err, std::string(kVersionLine) + "corvane: error: " + message + ", try --help\n");
    EXPECT_EQ(out, "");
  }
}

TEST_F(ConfigLimitTest, HelpIsPrintedWithStatusZero) {
  NetNs ns;
  for (const char* flag : {"-h", "--help", "--help-long"}) {
    std::string out, err;
    // A missing configuration file does not stop the service by itself. If help did not end the
    // run first, the service would go on serving and RunToEnd would return -1 after its ten
    // seconds.
    EXPECT_EQ(RunToEnd(ns, {flag, "-c", "/nonexistent"}, &out, &err), 0) << flag;
    EXPECT_EQ(out, "") << flag;
    ExpectInOrder(err, {kVersionLine, "usage: corvane [<flags>]\n\nFlags:\n", "--help",
                        "--scrape_uri", "--insecure", "--config", "--rate_limit_interval=1s",
                        "--rate_limit_size=100", "--use_ratelimit         use rate limit\n"});
    // The leading spaces tie the search to an indented entry of the flag list; a mention of the
    // option after a single space in some help text does not match.
    EXPECT_EQ(err.find("      --help-long"), std::string::npos) << "hidden options stay out";
  }
  std::string out, err;
  EXPECT_EQ(RunToEnd(ns, {"--help-man"}, &out, &err), 0);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. Unlike the other help flags, this one writes to standard output and leaves the
  // version line alone on standard error.
  EXPECT_EQ(out.rfind(".TH corvane 1\n", 0), 0u) << out;
  EXPECT_EQ(err, kVersionLine);
}

TEST_F(ConfigLimitTest, TheFileSetsPortMetricsPathAndLogLevel) {
  NetNs ns;
  CorvaneOptions o;
  o.port = 9300;
  // The two leading spaces make level a key of the mapping that the generated configuration ends
  // with; metricsPath, without indentation, is a top-level key again.
  o.extraConfig = "  level: warning\nmetricsPath: /stats\n";
  CorvaneInstance c(ns, o);
  c.Scrape("/stats");
  EXPECT_EQ(c.Get("/metrics").status, 404u);
  EXPECT_NE(c.Get("/").body.find("<a href=\"/stats\">Metrics</a>"), std::string::npos);
  // Stopping comes before the output is compared, because the shutdown line appears only once the
  // service has been told to end.
  EXPECT_EQ(c.Stop(SIGTERM), 0);
  EXPECT_EQ(c.Process().Stdout(),
            "Listening and serving corvane on [http://0.0.0.0:9300]\nShutting down server...");
  const std::string log = c.Log();
  ExpectInOrder(log, {"[WARNING]", "unknown log level: warning, use default level: warn",
                      "[WARNING]", "support level is [debug,info,warn]"});
  // The rejected level name falls back to warn, which leaves info entries out. An [INFO] entry
  // here would mean that a more talkative level was in force.
  EXPECT_EQ(log.find("[INFO]"), std::string::npos) << log;
  // The first pass of the file was logged before logging moved to the file.
  ExpectInOrder(
      c.Process().Stderr(),
      {kVersionLine, "level=info msg=\"Loaded config file from: " + c.ConfigPath() + "\"\n",
       "level=info msg=\"CommonConfig file loaded\"\n"});
}

TEST_F(ConfigLimitTest, AnAddressWithoutValueListensOnEveryAddress) {
  NetNs ns;
  CorvaneOptions o;
  o.extraConfig = "address:\n";
  CorvaneInstance c(ns, o);
  EXPECT_EQ(c.Get("/healthz").status, 200u);
  EXPECT_EQ(c.Stop(SIGTERM), 0);
  EXPECT_EQ(c.Process().Stdout(),
            "Listening and serving corvane on [http://:9122]\nShutting down server...");
  EXPECT_NE(c.Log().find("Server is running on :9122"), std::string::npos) << c.Log();
}

TEST_F(ConfigLimitTest, WronglyTypedValuesKeepTheirDefaultsAndTheRestApplies) {
  NetNs ns;
  TempDir dir;
  const std::string config = dir.File("corvane.yaml");
  const std::string logPath = dir.File("log/corvane.log");
  WriteFile(config, "port: abc\naddress: 127.0.0.1\nlog:\n  log_path: " + logPath +
                        "\n  max_age: [7]\nscrape_uri: http://file/\n");
  Subprocess p(ns.Exec({CorvaneBinary(), "--config=" + config}));
  bool ready = false;
  // The wait lasts at least ten seconds for a service that never answers (1000 pauses of 10 ms),
  // but stops early when the process has ended, so that a failed start is reported at once with
  // its standard error.
  for (int i = 0; i < 1000 && !ready && p.Running(); ++i) {
    ready = Fetch(ns, 9122, "GET", "/healthz").status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready) << p.Stderr();
  EXPECT_EQ(Fetch(ns, 9122, "GET", "/metrics").status, 200u);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(seconds(10)).has_value());
  EXPECT_EQ(p.Stdout(),
            "Listening and serving corvane on [http://127.0.0.1:9122]\nShutting down server...");
  EXPECT_EQ(p.Stderr(),
            std::string(kVersionLine) +
                "level=error msg=\"Failed to parse config file: yaml: unmarshal errors: line 1: "
                "key \\\"port\\\": \\\"abc\\\" is not a whole number; line 5: key \\\"max_age\\\": "
                "a sequence is not a whole number\"\n"
                "level=info msg=\"Use default config\"\n");
  ExpectInOrder(
      ReadFile(logPath),
      {"Server is running on 127.0.0.1:9122",
       "Using command-line parameters to override configuration parameters", "sucessfully setup"});
}

TEST_F(ConfigLimitTest, APortBeyondRangeFailsWhenListeningWithStatusOne) {
  NetNs ns;
  CorvaneOptions o;
  // This service never gets to listen, so the instance must not wait for a readiness answer.
  o.waitReady = false;
  o.extraConfig = "port: 99999999999\n";  // the later key wins
  CorvaneInstance c(ns, o);
  const auto st = c.Process().Wait(seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  const std::string err = c.Process().Stderr();
  // The number is accepted as a configuration value and refused only at listening, since ports end
  // at 65535. Start-up lines come before the error, so just the end is compared; the leading \n
  // makes sure that the error is a line of its own.
  EXPECT_TRUE(err.ends_with("\nlisten tcp: address 99999999999: invalid port\n")) << err;
  ExpectInOrder(c.Log(), {"ListenAndServe Error: listen tcp: address 99999999999: invalid port",
                          "Run error: ", "Exit exporter server completed"});
}

// Runs corvane with /var/log on a tmpfs of its own mount namespace, so that a
// configuration without log_path (missing, empty, invalid) leaves the host's
// /var/log alone. The log is read through /proc/<pid>/root while it runs.
class PrivateVarLog {
 public:
  // The private propagation keeps the tmpfs from appearing on the host, and && keeps the service
  // from starting when the mount failed, so it cannot write to the host's directory. With exec the
  // service takes the shell's place: signals reach it directly, and the status that Wait returns
  // is its own. Arguments are put in single quotes, so they must not contain one.
  PrivateVarLog(const NetNs& ns, const std::vector<std::string>& args) : ns_(ns) {
    std::string command = "mount -t tmpfs tmpfs /var/log && exec " + CorvaneBinary();
    for (const std::string& a : args) command += " '" + a + "'";
    process_ = std::make_unique<Subprocess>(
        ns.Exec({"unshare", "--mount", "--propagation", "private", "sh", "-c", command}));
  }

  // Asks on port 9122, the default, so a configuration used with this class must leave the port at
  // that value. Returns false when the process ends early or the tries run out.
  bool WaitReady() {
    for (int i = 0; i < 1000 && process_->Running(); ++i) {
      if (Fetch(ns_, 9122, "GET", "/healthz").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The /proc entry goes away with the process, and the tmpfs with its mount namespace. Callers
  // therefore take the log before they send the signal.
  std::string Log() const {
    return ReadFile("/proc/" + std::to_string(process_->Pid()) +
                    "/root/var/log/tamlo-exporter/corvane.log");
  }
  Subprocess& Process() { return *process_; }

 private:
  // Held by reference: the namespace must outlive this object. Callers declare it first, so it is
  // destroyed last.
  const NetNs& ns_;
  std::unique_ptr<Subprocess> process_;
};

TEST_F(ConfigLimitTest, AMissingEmptyOrInvalidFileIsLoggedAndTheDefaultsServe) {
  TempDir dir;
  const std::string missing = dir.File("missing.yaml");
  const std::string empty = dir.File("empty.yaml");
  const std::string invalid = dir.File("invalid.yaml");
  WriteFile(empty, "");
  WriteFile(invalid, "port: [9300\n");
  struct Case {
    std::string path;
    std::vector<std::string> stderrLines;  // the first pass, in order
    std::vector<std::string> logLines;     // the second pass, in order
  };
  // The passes need not agree about a file: the empty one counts as loaded in the first, while the
  // second reports EOF and falls back to the defaults.
  const std::vector<Case> cases = {
      {missing,
       {"level=error msg=\"Failed to read config file: open " + missing +
            ": no such file or directory\"\n",
        "level=info msg=\"Use default config\"\n"},
       {"[ERROR]", missing + " file not found",
        "Using command-line parameters to override configuration parameters"}},
      {empty,
       {"level=info msg=\"Loaded config file from: " + empty + "\"\n",
        "level=info msg=\"CommonConfig file loaded\"\n"},
       {"[ERROR]", "Failed to unpack config: EOF", "[INFO]", "Use default config",
        "Using command-line parameters to override configuration parameters"}},
      {invalid,
       {"level=error msg=\"Failed to parse config file: yaml: line 2, column 1: end of sequence "
        "flow not found\"\n",
        "level=info msg=\"Use default config\"\n"},
       {"Failed to unpack config: yaml: line 2, column 1: end of sequence flow not found",
        "Use default config",
        "Using command-line parameters to override configuration parameters"}},
  };
  for (const Case& c : cases) {
    // A fresh namespace for each case leaves port 9122 free, whatever the previous run did.
    NetNs ns;
    PrivateVarLog run(ns, {"--config=" + c.path});
    ASSERT_TRUE(run.WaitReady()) << c.path << "\n" << run.Process().Stderr();
    EXPECT_EQ(Fetch(ns, 9122, "GET", "/metrics").status, 200u) << c.path;
    std::vector<std::string> err = {kVersionLine};
    err.insert(err.end(), c.stderrLines.begin(), c.stderrLines.end());
    ExpectInOrder(run.Process().Stderr(), err);
    ExpectInOrder(run.Log(), c.logLines);
    run.Process().Signal(SIGTERM);
    const auto st = run.Process().Wait(seconds(10));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(WEXITSTATUS(*st), 0);
  }
}

// The service log reduced to "[LEVEL] message" per entry: times and caller
// locations change with every build, the order and texts must not.
std::vector<std::string> LogEntries(const std::string& log) {
  // The first group is the level, the second the message; the time and the bracketed caller
  // location are matched and dropped. Exactly two spaces are consumed before the message, so a
  // message that itself begins with a space keeps it.
  static const std::regex kEntry(R"(^\[([A-Z]+)\] \S+  \[[^\]]*\]:  (.*)$)");
  std::vector<std::string> entries;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      entries.push_back("[" + m[1].str() + "] " + m[2].str());
    } else if (!entries.empty()) {
      entries.back() += "\n" + line;  // a message that spans lines
    } else {
      // A first line that does not look like an entry is kept as it stands, so it shows up in the
      // comparison instead of vanishing.
      entries.push_back(line);
    }
  }
  return entries;
}

// Every message of set-up, where it goes (standard error before logging is
// set up, the log after), for the ways a configuration file can be given,
// missing or wrong. The file is read in two passes of different reach: what
// each pass says, and where, is pinned here exactly.
TEST_F(ConfigLimitTest, SetUpMessagesOfEveryKindOfConfigurationFile) {
  TempDir dir;
  const std::string missing = dir.File("missing.yaml");
  // With an empty --config the first pass tries this path, but the second keeps the empty name.
  // That is why its entry reads "[ERROR]  file not found", with two spaces where the path would
  // be.
  const std::string defaultFile = "/etc/tamlo-exporter/corvane.yaml";
  auto file = [&](const std::string& name, const std::string& content) {
    WriteFile(dir.File(name), content);
    return dir.File(name);
  };
  const std::string empty = file("empty.yaml", "");
  // The wrong port is reported by the first pass, on standard error, and the wrong insecure value
  // below by the second, in the log. Together the two files pin which pass judges which key.
  const std::string badPort = file("port.yaml", "port: abc\nscrape_uri: http://file/\n");
  const std::string badSwitch = file("insecure.yaml", "insecure: maybe\nport: 9122\n");
  const std::string notYaml = file("invalid.yaml", "port: [9300\n");
  const std::string badPath = file("path.yaml", "metricsPath: /healthz\n");
  const std::string badSize = file("size.yaml", "log:\n  max_size: lots\n");
  const std::string good = file("good.yaml", "scrape_uri: http://file/\ninsecure: true\n");
  const std::string running = "[INFO] Server is running on 0.0.0.0:9122";
  const std::string useArgs =
      "[INFO] Using command-line parameters to override configuration parameters";
  auto loaded = [](const std::string& path) {
    return std::vector<std::string>{"level=info msg=\"Loaded config file from: " + path + "\"",
                                    "level=info msg=\"CommonConfig file loaded\""};
  };
  auto unreadable = [](const std::string& failure) {
    return std::vector<std::string>{
        "level=error msg=\"Failed to read config file: " + failure + "\"",
        "level=info msg=\"Use default config\""};
  };
  struct Case {
    std::string name;
    std::string configArg;                 // the value of --config
    std::vector<std::string> stderrLines;  // after the version line; on failure,
                                           // the error text that ends the process last
    std::vector<std::string> log;          // set-up's entries in the log file
    int status = 0;                        // 0: serves; 1: set-up fails
  };
  const std::vector<Case> cases = {
      {"missing file",
       missing,
       unreadable("open " + missing + ": no such file or directory"),
       {running, "[ERROR] " + missing + " file not found", useArgs}},
      {"empty --config",
       "",
       unreadable("open " + defaultFile + ": no such file or directory"),
       {running, "[ERROR]  file not found", useArgs}},
      {"empty file",
       empty,
       loaded(empty),
       {running, "[ERROR] Failed to unpack config: EOF", "[INFO] Use default config", useArgs}},
      {"wrong-typed port",
       badPort,
       {"level=error msg=\"Failed to parse config file: yaml: unmarshal errors: line 1: key "
        "\\\"port\\\": \\\"abc\\\" is not a whole number\"",
        "level=info msg=\"Use default config\""},
       {running, useArgs}},
      {"wrong-typed insecure",
       badSwitch,
       loaded(badSwitch),
       {running,
        "[ERROR] Failed to unpack config: yaml: unmarshal errors: line 1: key \"insecure\": "
        "\"maybe\" is not true or false",
        "[INFO] Use default config", useArgs}},
      {"not YAML",
       notYaml,
       {"level=error msg=\"Failed to parse config file: yaml: line 2, column 1: end of "
        "sequence flow not found\"",
        "level=info msg=\"Use default config\""},
       {running,
        "[ERROR] Failed to unpack config: yaml: line 2, column 1: end of sequence flow not found",
        "[INFO] Use default config", useArgs}},
      {"a directory",
       dir.Path(),
       unreadable("read " + dir.Path() + ": is a directory"),
       {running, "[ERROR] Failed to unpack config: read " + dir.Path() + ": is a directory",
        "[INFO] Use default config", useArgs}},
      {"a metrics path no route can take",
       badPath,
       [&] {
         // The file itself loads well and just one value is unusable, so the usual two lines come
         // first and the complaint about the path follows.
         auto lines = loaded(badPath);
         lines.push_back(
             "level=error msg=\"Invalid metricsPath \\\"/healthz\\\": another route has that "
             "path; using /metrics\"");
         return lines;
       }(),
       {running, useArgs}},
      {"a good file", good, loaded(good), {running, useArgs}},
      {"a log size that does not parse",
       badSize,
       [&] {
         auto lines = loaded(badSize);
         // Quotes are escaped in this text because it appears inside the logger's quoted msg. The
         // last expected line is the bare error that ends the process, so its quotes are plain.
         const std::string e = "invalid size \\\"lots\\\": parsing \\\"\\\": invalid syntax";
         lines.insert(lines.end(), {"level=error msg=\"Parsing log size failed: " + e + "\"",
                                    "level=error msg=\"SetUp error: " + e + "\"",
                                    "level=error msg=\"SetUp error: " + e + "\"",
                                    "invalid size \"lots\": parsing \"\": invalid syntax"});
         return lines;
       }(),
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configArg.empty() && std::filesystem::exists(defaultFile)) {
      continue;  // this machine has a configuration of its own at the default path
    }
    NetNs ns;
    PrivateVarLog run(ns, {"--config=" + c.configArg});
    // Stays empty when set-up fails, since the process may be gone before its log could be read
    // through /proc. Such a case therefore lists no log entries.
    std::string log;
    if (c.status == 0) {
      ASSERT_TRUE(run.WaitReady()) << run.Process().Stderr();
      log = run.Log();
      run.Process().Signal(SIGTERM);
    }
    const auto st = run.Process().Wait(seconds(10));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(WEXITSTATUS(*st), c.status);
    // The version line brings its own line end; the lines of the case get theirs in the loop. The
    // full text is then compared, so an extra message fails as surely as a missing one.
    std::string wantStderr = kVersionLine;
    for (const std::string& line : c.stderrLines) wantStderr += line + "\n";
    EXPECT_EQ(run.Process().Stderr(), wantStderr);
    std::vector<std::string> entries = LogEntries(log);
    // Set-up's entries are those before this marker, and whatever the service logs afterwards is
    // left out. Should the marker be missing, the range would run to the end of the log, which the
    // check below reports for a serving case.
    const auto end = std::find(entries.begin(), entries.end(),
                               "[INFO] corvane sucessfully setup. SetUp running.");
    if (c.status == 0) {
      EXPECT_NE(end, entries.end()) << log;
    }
    EXPECT_EQ(std::vector<std::string>(entries.begin(), end), c.log) << log;
  }
}

TEST_F(ConfigLimitTest, RateLimitingRefusesTheRequestBeyondTheBucketOnEveryRoute) {
  NetNs ns;
  CorvaneOptions o;
  o.args = {"--use_ratelimit", "--rate_limit_interval=1h"};  // size 100, no refill meanwhile
  CorvaneInstance c(ns, o);                                  // its readiness check took one
  // The unknown path belongs here too: its 404 answers use up tokens like the others, and once the
  // bucket is empty it gets 429 instead of 404.
  const std::vector<std::pair<std::string, unsigned>> routes = {
      {"/metrics", 200}, {"/healthz", 200}, {"/", 200}, {"/favicon.ico", 200}, {"/nope", 404}};
  // The readiness check was request 1, so i = 0 is request 2 and i = 98 is request 100, which
  // takes the last token. The five requests after the loop must all be refused.
  for (int i = 0; i < 99; ++i) {
    const auto& [target, status] = routes[i % routes.size()];
    ASSERT_EQ(c.Get(target).status, status) << "request " << i + 2 << " to " << target;
  }
  for (const auto& [target, status] : routes) {
    const HttpResponse r = c.Get(target);
    EXPECT_EQ(r.status, 429u) << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/html") << target;
    EXPECT_EQ(r.body, "rate limited") << target;
  }
  EXPECT_EQ(c.Stop(SIGTERM), 0);
  EXPECT_EQ(c.Log().find("rate limited"), std::string::npos) << "refusals are not logged";
}

TEST_F(ConfigLimitTest, ATokenComesBackAfterOneInterval) {
  NetNs ns;
  CorvaneOptions o;
  o.args = {"--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=200ms"};
  CorvaneInstance c(ns, o);
  int refused = 0;
  // The comparison binds tighter than +=, so this adds 0 or 1 and the loop ends at the first
  // refusal. The bucket of two runs empty because the requests follow each other faster than one
  // per 200 ms.
  for (int i = 0; i < 50 && refused == 0; ++i) refused += c.Get("/healthz").status == 429u;
  ASSERT_EQ(refused, 1) << "the bucket never ran empty";
  bool servedAgain = false;
  // The pauses alone allow five seconds, 25 times the interval, so a slow machine does not fail
  // the test.
  for (int i = 0; i < 500 && !servedAgain; ++i) {
    servedAgain = c.Get("/healthz").status == 200u;
    if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(servedAgain);
}

TEST_F(ConfigLimitTest, InvalidOrAbsentLimitSettingsNeverRefuse) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;  // "" when nothing is logged
  };
  // The size is judged before the interval: with both at zero the message is about the size. A
  // size of 0.9 draws that message as well, although it is above zero. The last two cases leave
  // the limiter off, so their tiny bucket must have no effect.
  const std::vector<Case> cases = {
      {{"--use_ratelimit", "--rate_limit_size=0"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0s"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_interval=0s"},
       "ratelimit middleware init error: invalid limit"},
      {{"--use_ratelimit", "--rate_limit_interval=-1s", "--rate_limit_size=0.9"},
       "ratelimit middleware init error: limit must be greater than zero"},
      {{"--rate_limit_size=1", "--rate_limit_interval=1h"}, ""},
      {{"--rate_limit_size=1", "--no-use_ratelimit"}, ""},
  };
  for (const Case& cs : cases) {
    NetNs ns;
    CorvaneOptions o;
    o.args = cs.args;
    CorvaneInstance c(ns, o);
    // With a size of 1 and an interval of an hour, an active limiter would have spent its token on
    // the readiness check and refused the first of these requests.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(c.Get("/healthz").status, 200u) << ::testing::PrintToString(cs.args);
    }
    EXPECT_EQ(c.Stop(SIGTERM), 0);
    const std::string log = c.Log();
    if (cs.logged.empty()) {
      EXPECT_EQ(log.find("ratelimit"), std::string::npos) << log;
    } else {
      // The order shows that the limiter's error comes before the service listens, and that it
      // serves without a limit instead of ending.
      ExpectInOrder(log, {"[ERROR]", cs.logged, "Server is running on"});
    }
  }
}

}  // namespace
}  // namespace corvane::test
