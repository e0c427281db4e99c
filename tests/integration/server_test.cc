// The service as its clients see it: routes, health, landing page, icon, and
// the lifecycle from start to the exit status, through the real binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

// Runs the real binary in a fresh network namespace for each case and checks what clients and an
// operator can observe: answers over HTTP, standard output, the log and the exit status. A test
// declares its namespace before the instance that lives in it, so destruction, in reverse order,
// ends the instance first. Separate namespaces let the tests use the same port. Most tests talk to
// a ready service; those that expect a failed start turn the readiness wait off and wait for the
// process to exit instead. The log and output of a whole run are compared only after the process
// has ended.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no body needs its own check for
    // root.
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }
};

TEST_F(ServerTest, HealthAnswersEveryMethod) {
  NetNs ns;
  CorvaneInstance c(ns);
  const std::string body = "{\"status\":\"ok\",\"message\":\"corvane is running normally.\"}\n";
  for (const char* method : {"GET", "POST", "PUT", "HEAD"}) {
    const HttpResponse r = Fetch(ns, 9122, method, "/healthz");
    EXPECT_EQ(r.status, 200u) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << method;
    // An answer to HEAD declares the length that GET would have sent but carries no bytes, so the
    // expected length comes from the text above, its final newline included.
    if (std::string(method) == "HEAD") {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    } else {
      EXPECT_EQ(r.body, body) << method;
    }
  }
}

TEST_F(ServerTest, RoutesMatchDecodedPathsAndEverythingElseIsNotFound) {
  NetNs ns;
  CorvaneInstance c(ns);
  struct Case {
    std::string target;
    unsigned status;
    std::string contentType;
  };
  // %68 decodes to h, so the third target reaches /healthz, while %zz is not valid hex and is
  // refused with 400 before it could count as an unknown path. A query does not affect the match,
  // but a trailing slash does.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=UTF-8"},
      {"/?refresh=1", 200, "text/html; charset=UTF-8"},
      {"/%68ealthz", 200, "application/json"},
      {"http://localhost:9122/healthz", 200, "application/json"},
      {"/favicon.ico", 200, "image/x-icon"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"/metrics/", 404, "text/plain; charset=utf-8"},
      {"/index.html", 404, "text/plain; charset=utf-8"},
      {"/healthz/", 404, "text/plain; charset=utf-8"},
      {"/%zz", 400, "text/plain; charset=utf-8"},
  };
  for (const auto& cs : cases) {
    const HttpResponse r = c.Get(cs.target);
    EXPECT_EQ(r.status, cs.status) << cs.target;
    EXPECT_EQ(r.Header("Content-Type"), cs.contentType) << cs.target;
    // The 400 row is left out here: only its status and content type are checked.
    if (cs.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << cs.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, LandingPageAndIcon) {
  NetNs ns;
  CorvaneInstance c(ns);
  const HttpResponse page = c.Get("/");
  EXPECT_NE(page.body.find("<title>corvane</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>corvane</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/metrics\">Metrics</a>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/healthz\">Health Check</a>"), std::string::npos);
  EXPECT_NE(page.body.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/favicon.ico\""), std::string::npos);

  const HttpResponse icon = c.Get("/favicon.ico");
  // Fatal on a mismatch, because the checks below index into the body.
  ASSERT_EQ(icon.body.size(), 4286u);
  // The length is given explicitly because the literal begins with a NUL; without it the expected
  // string would be empty.
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(static_cast<unsigned char>(icon.body[6]), 32u);  // width
  EXPECT_EQ(static_cast<unsigned char>(icon.body[7]), 32u);  // height
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  NetNs ns;
  CorvaneInstance c(ns);
  HttpConnection conn(ns, 9122);
  for (int i = 0; i < 5; ++i) {
    // Even rounds fetch /metrics and odd ones /healthz, so a scrape is followed by a different
    // route on the same connection.
    const HttpResponse r = conn.Send("GET", i % 2 ? "/healthz" : "/metrics");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.keepAlive);
  }
  // Pipelined: both answers come back in order.
  ASSERT_TRUE(conn.WriteRaw(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The two requests have different outcomes, so answers in the wrong order would show as 404
  // before 200.
  EXPECT_EQ(conn.Read().status, 200u);
  EXPECT_EQ(conn.Read().status, 404u);
}

// A large uncompressed scrape (here 181 devices, some 6,000 samples) is
// written while it is encoded: curl, which checks that the body is as long as
// Content-Length says, gets it whole, and the connection serves on after it;
// HEAD gives a length and no body.
TEST_F(ServerTest, ALargeScrapeWrittenAsItIsEncodedArrivesWhole) {
  NetNs ns;
  TempDir dir;
  std::string batch;
  // 90 pairs make 180 devices, and lo is the 181st.
  for (int i = 0; i < 90; ++i)
    batch += fmt::format("link add vs{0}a type veth peer name vs{0}b\n", i);
  WriteFile(dir.File("batch"), batch);
  ns.Ip("-batch " + dir.File("batch"));
  CorvaneInstance c(ns);
  const std::string url = "http://127.0.0.1:9122/metrics";
  int status = -1;
  // Both URLs go to one curl process, since a connection can be reused only within it. The -w text
  // is printed once per transfer, giving one line for each.
  const std::string out = ns.Sh("curl -sS --max-time 20 -D " + dir.File("headers") + " -o " +
                                    dir.File("first") + " -w '%{http_code} %{num_connects}\\n' " +
                                    url + " -o " + dir.File("second") + " " + url,
                                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "200 1\n200 0\n");  // the second on the same connection
  const std::string headers = ReadFile(dir.File("headers"));
  // With a chunked body there would be no declared length for curl to check against.
  EXPECT_EQ(headers.find("Transfer-Encoding"), std::string::npos) << headers;
  for (const char* file : {"first", "second"}) {
    const std::string body = ReadFile(dir.File(file));
    EXPECT_GT(body.size(), 300u * 1024u) << file;
    // The last pair has index 89, so its device shows that the listing was not cut short; it reads
    // 0 because no link was set up.
    EXPECT_NE(body.find("node_network_up{device=\"vs89b\"} 0\n"), std::string::npos) << file;
    EXPECT_EQ(body.back(), '\n') << file;
  }
  const std::string head = ns.Sh("curl -sS --max-time 20 -I " + url, &status);
  EXPECT_EQ(status, 0) << head;
  EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
}

TEST_F(ServerTest, OversizedOrBrokenRequestsGetAnErrorAndOthersAreServed) {
  NetNs ns;
  CorvaneInstance c(ns);
  HttpConnection big(ns, 9122);
  const HttpResponse tooLarge =
      big.Send("GET", "/healthz", {{"X-Filler", std::string(100 * 1024, 'a')}});
  EXPECT_EQ(tooLarge.status, 431u);
  HttpConnection garbage(ns, 9122);
  // The space after \x01 ends the escape, which would otherwise take in any hex digits that
  // follow.
  ASSERT_TRUE(garbage.WriteRaw("\x16\x03\x01 not http at all\r\n\r\n"));
  EXPECT_EQ(garbage.Read().status, 400u);
  // A new request after both bad ones shows that they cost only their own connections.
  EXPECT_EQ(c.Get("/healthz").status, 200u);
}

TEST_F(ServerTest, SigtermWhileIdleStopsInOrderWithStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    NetNs ns;
    CorvaneInstance c(ns);
    EXPECT_EQ(c.Stop(signo), 0);
    ExpectInOrder(c.Log(), {signo == SIGTERM ? "service received signal: terminated"
                                             : "service received signal: interrupt",
                            "Stopping Server", "Shutting down server...",
                            "Server gracefully stopped", "Exit exporter server completed"});
    // Compared as a whole, so an extra line, or a newline after the last message, fails the test.
    EXPECT_EQ(c.Process().Stdout(),
              "Listening and serving corvane on [http://0.0.0.0:9122]\nShutting down server...");
  }
}

TEST_F(ServerTest, ARequestInFlightPastTheDeadlineIsCutOffAndStatusIsZero) {
  NetNs ns;
  CorvaneInstance c(ns);
  HttpConnection stalled(ns, 9122);
  ASSERT_TRUE(stalled.WriteRaw("GET /healthz HTTP/1.1\r\nHost: x\r\n"));  // headers never end
  // Gives the partial request time to reach the service, so that the signal finds it in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Stop(SIGINT), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // A stop that dropped the stalled connection at once would return well before this bound.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  ExpectInOrder(c.Log(), {"Shutting down server...", "Server shutdown timed out",
                          "Exit exporter server completed"});
  EXPECT_NE(c.Log().find("[WARNING]"), std::string::npos);
}

// --web.listen-address and --web.telemetry-path over the file's address,
// port and metrics path: one listening line per address, in order.
TEST_F(ServerTest, ListenAddressesAndTelemetryPathFromTheCommandLine) {
  NetNs ns;
  CorvaneOptions o;
  o.port = 9300;  // the readiness check asks here: the first address
  // Both values differ from the flags below, so /stats answering and /m giving 404 shows that the
  // command line wins.
  o.extraConfig = "address: 0.0.0.0\nmetricsPath: /m\n";
  o.args = {"--web.listen-address=127.0.0.1:9300", "--web.listen-address=[::1]:9301",
            "--web.telemetry-path=/stats"};
  CorvaneInstance c(ns, o);
  EXPECT_EQ(Fetch(ns, 9300, "GET", "/stats").status, 200u);
  EXPECT_EQ(Fetch(ns, 9300, "GET", "/m").status, 404u);
  EXPECT_EQ(ns.Sh("curl -s -o /dev/null -w '%{http_code}' 'http://[::1]:9301/stats'"), "200");
  // Stopping here also frees port 9300, so the refusals below cannot come from a busy port.
  EXPECT_EQ(c.Stop(SIGTERM), 0);
  EXPECT_EQ(c.Process().Stdout(),
            "Listening and serving corvane on [http://127.0.0.1:9300]\n"
            "Listening and serving corvane on [http://[::1]:9301]\n"
            "Shutting down server...");
  ExpectInOrder(c.Log(),
                {"Server is running on 127.0.0.1:9300", "Server is running on [::1]:9301"});

  // A telemetry path that another route has stops the start; so does an
  // address beside socket activation.
  struct Refused {
    std::vector<std::string> args;
    std::string stderrText;
  };
  for (const Refused& r : std::vector<Refused>{
           {{"--web.telemetry-path=/healthz"},
            "--web.telemetry-path \"/healthz\": another route has that path\n"},
           {{"--web.listen-address=:9300", "--web.systemd-socket"},
            "corvane: error: flag '--web.listen-address' cannot be combined with "
            "'--web.systemd-socket', try --help\n"},
       }) {
    CorvaneOptions bad;
    // A process that exits during its start would never pass the readiness check.
    bad.waitReady = false;
    bad.args = r.args;
    CorvaneInstance refused(ns, bad);
    const auto st = refused.Process().Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st.has_value());
    // An exit with 1 gives a wait status of 256, from which the macro takes 1; death by a signal
    // leaves 0 there and fails the check.
    EXPECT_EQ(WEXITSTATUS(*st), 1);
    EXPECT_NE(refused.Process().Stderr().find(r.stderrText), std::string::npos)
        << refused.Process().Stderr();
  }
}

TEST_F(ServerTest, BusyPortIsAListenerFailureWithStatusOne) {
  NetNs ns;
  // Has to hold the port before the second instance starts, hence the default options with their
  // readiness wait.
  CorvaneInstance first(ns);
  CorvaneOptions second;
  second.waitReady = false;
  CorvaneInstance c(ns, second);
  const auto st = c.Process().Wait(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_NE(c.Process().Stderr().find("listen tcp 0.0.0.0:9122: bind: address already in use"),
            std::string::npos)
      << c.Process().Stderr();
  // A failed listen goes through the same shutdown steps as a signal; only the exit status
  // differs.
  ExpectInOrder(c.Log(),
                {"ListenAndServe Error: listen tcp 0.0.0.0:9122: bind: address already in use",
                 "Run error: ", "Stopping Server", "Shutting down server...",
                 "Server gracefully stopped", "Exit exporter server completed"});
  // The failed start must leave the instance that owns the port serving.
  EXPECT_EQ(first.Get("/healthz").status, 200u);
}

}  // namespace
}  // namespace corvane::test
