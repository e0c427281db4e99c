// Secure serving with clients nobody here wrote: curl and openssl s_client
// against the real binary with a web configuration file, in a network
// namespace of the test's own, with certificates made at test time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "pki.h"
#include "process_state.h"

namespace corvane::test {
namespace {

using std::chrono::seconds;

// A bcrypt hash of `password`, as htpasswd makes it (cost 4, to keep tests quick).
std::string HashOf(const std::string& password) {
  // htpasswd prints "x:" and then the hash, so what follows the first colon is kept; bcrypt's own
  // text has no colon. Without a colon, find gives npos, npos + 1 wraps to 0 and the whole output
  // stays.
  std::string line = test::Run({"htpasswd", "-nbBC", "4", "x", password});
  line = line.substr(line.find(':') + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// What one run of Curl brought back. A refused handshake shows as a non-zero exit together with
// code "000", so the tests check both.
struct CurlResult {
  int exit = -1;     // curl's exit status
  std::string code;  // the HTTP status, "000" without an answer
  std::string headers;
  std::string body;
};

// Gives each test its own namespace, CA and directory. A test builds its YAML on TlsKeys, hands it
// to Start, then talks to port 9122 through Curl, SClient or a raw connection. One instance runs
// at a time, since the port is fixed.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets the null ns_ and pki_.
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    ns_ = std::make_unique<NetNs>();
    pki_ = std::make_unique<TestPki>();
    server_ = pki_->Issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  }

  std::string TlsKeys() const {
    return "tls_server_config:\n  cert_file: " + server_.cert + "\n  key_file: " + server_.key +
           "\n";
  }

  // Starts corvane with `web` as its web configuration file; waits until the
  // port answers when `wait`.
  void Start(const std::string& web, std::vector<std::string> args = {}, bool wait = true) {
    WriteFile(WebFile(), web);
    CorvaneOptions o;
    // The loop below does the waiting instead: a bare TCP connection works alike for TLS and plain
    // HTTP, and a start that is meant to fail can do without it.
    o.waitReady = false;
    o.args = {"--web.config.file=" + WebFile()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The new instance is constructed before the assignment destroys the old one. A test that
    // starts twice must therefore stop or reset the first, or it would still hold port 9122.
    corvane_ = std::make_unique<CorvaneInstance>(*ns_, o);
    if (!wait) return;
    // Up to 500 pauses of 10 ms, about 5 s, cut short when the process exits, so that a failed
    // start is reported at once.
    for (int i = 0; i < 500 && corvane_->Process().Running(); ++i) {
      if (const int fd = ns_->Connect(9122); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves only Start, as a fatal failure does in a helper; the calling test runs on.
    FAIL() << "corvane did not listen: " << corvane_->Process().Stderr();
  }

  std::string WebFile() const { return dir_.File("web.yml"); }

  // curl inside the namespace, trusting the test CA.
  CurlResult Curl(const std::string& url, const std::vector<std::string>& args = {}) const {
    // Body and headers go to files, so standard output carries nothing but the status code. The
    // time limit turns a server that hangs into a non-zero exit.
    std::string command = "curl -sS --max-time 5 --cacert " + pki_->CaCert() + " -o " +
                          dir_.File("body") + " -D " + dir_.File("headers") + " -w '%{http_code}'";
    // The single quotes keep the shell from touching the arguments, so neither an argument nor the
    // URL may contain a single quote.
    for (const std::string& a : args) command += " '" + a + "'";
    command += " '" + url + "'";
    // Emptied first, so that a failed run reads as "" and not as the answer of the run before. As
    // the calls share these two files, Curl must not run in several threads of one test.
    WriteFile(dir_.File("body"), "");
    WriteFile(dir_.File("headers"), "");
    CurlResult r;
    r.code = ns_->Sh(command + " 2>/dev/null", &r.exit);
    r.headers = ReadFile(dir_.File("headers"));
    r.body = ReadFile(dir_.File("body"));
    return r;
  }

  // openssl s_client inside the namespace: its exit status (0: the handshake
  // completed) and output.
  int SClient(const std::vector<std::string>& args, std::string* out = nullptr) const {
    // The echo gives s_client a line and then the end of input, so it finishes instead of waiting
    // for more. The status of the pipeline is that of s_client, its last command. Without
    // -verify_return_error a certificate that fails verification would not end the handshake.
    std::string command = "echo | openssl s_client -connect 127.0.0.1:9122 -CAfile " +
                          pki_->CaCert() + " -verify_return_error";
    for (const std::string& a : args) command += " '" + a + "'";
    int status = -1;
    const std::string o = ns_->Sh(command + " 2>&1", &status);
    if (out != nullptr) *out = o;
    return status;
  }

  // Members are destroyed in reverse order: corvane_ goes first, while its files and its namespace
  // still exist, and ns_ goes last.
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<TestPki> pki_;
  // Paths of the certificate and key files, not their contents; the rotation test overwrites the
  // files behind these paths.
  TestPki::Pair server_;
  TempDir dir_;
  // Null until Start is called; tests that run the binary by other means leave it so.
  std::unique_ptr<CorvaneInstance> corvane_;
};

// The routes include a 404, as the configured headers belong on error answers too. One header name
// is configured in lower case and expected as X-Content-Type-Options, so names are sent in
// canonical form.
TEST_F(TlsTest, HttpsServesEveryRouteWithTheConfiguredHeaders) {
  Start(TlsKeys() +
        "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
        "    Strict-Transport-Security: max-age=31536000\n"
        "    x-content-type-options: nosniff\n");
  const std::vector<std::pair<std::string, std::string>> routes = {{"/healthz", "200"},
                                                                   {"/metrics", "200"},
                                                                   {"/", "200"},
                                                                   {"/favicon.ico", "200"},
                                                                   {"/nope", "404"}};
  for (const auto& [path, code] : routes) {
    const CurlResult r = Curl("https://localhost:9122" + path);
    EXPECT_EQ(r.exit, 0) << path;
    EXPECT_EQ(r.code, code) << path;
    EXPECT_NE(r.headers.find("X-Frame-Options: deny\r\n"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("Strict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
        << r.headers;
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos)
        << r.headers;
  }
  EXPECT_NE(Curl("https://localhost:9122/metrics").body.find("node_network_up{device=\"lo\"}"),
            std::string::npos);
  // The same server reached by address, which verifies only through the IP entry of its
  // certificate.
  EXPECT_NE(Curl("https://127.0.0.1:9122/healthz").body.find("running normally"),
            std::string::npos);
  // Stopped before standard output is compared, because the expected text includes the shutdown
  // message.
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0);
  EXPECT_EQ(corvane_->Process().Stdout(),
            "Listening and serving corvane on [https://0.0.0.0:9122]\nShutting down server...");
}

TEST_F(TlsTest, AnAnswerOfManyTlsRecordsArrivesWhole) {
  // Ten veth pairs make the metrics answer several TLS records (16 KiB each)
  // long, its head and body more than one write; ninety more make it large
  // enough to be written while it is encoded, a piece at a time.
  const std::vector<std::pair<int, std::string>> sizes = {{10, "vt9b"}, {100, "vt99b"}};
  // Lives outside the loop: the second round keeps vt0 to vt9 and adds vt10 to vt99. Starting
  // again at 0 would try to create devices that exist.
  int made = 0;
  for (const auto& [pairs, last] : sizes) {
    SCOPED_TRACE(pairs);
    for (; made < pairs; ++made) {
      ns_->Ip("link add vt" + std::to_string(made) + "a type veth peer name vt" +
              std::to_string(made) + "b");
    }
    corvane_.reset();  // the port is free for the next one
    Start(TlsKeys());
    const CurlResult r = Curl("https://localhost:9122/metrics");
    EXPECT_EQ(r.exit, 0) << r.headers;
    EXPECT_EQ(r.code, "200");
    std::smatch length;
    // Fatal, because the next check reads the captured number, which is there only after a match.
    ASSERT_TRUE(std::regex_search(r.headers, length, std::regex("Content-Length: (\\d+)\r\n")))
        << r.headers;
    EXPECT_EQ(r.body.size(), std::stoul(length[1].str()));
    // 3 * 16384 is 49152 bytes, so a body that passes needs at least four full-size TLS records.
    EXPECT_GT(r.body.size(), 3u * 16384u);
    EXPECT_NE(r.body.find("node_network_up{device=\"" + last + "\"}"), std::string::npos);
  }
}

TEST_F(TlsTest, PlainHttpOnTheTlsPortIsToldSoAndGarbageClosedWithoutDisturbingOthers) {
  Start(TlsKeys());
  // Here the server has to answer in plain text on its TLS port, since this client never starts a
  // handshake.
  const CurlResult plain = Curl("http://localhost:9122/healthz");
  EXPECT_EQ(plain.code, "400");
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");
  {
    HttpConnection garbage(*ns_, 9122);
    ASSERT_TRUE(garbage.Connected());
    // The first bytes are those of a TLS handshake record, so this takes the TLS path and not the
    // plain HTTP one. The next two, "ga", then read as a length of 0x6761, or 26465, more than a
    // TLS record may hold. The escape \x01 ends before the "g", which is no hex digit.
    EXPECT_TRUE(garbage.WriteRaw("\x16\x03\x01garbage that is no ClientHello\r\n\r\n"));
    const HttpResponse answer = garbage.Read();
    EXPECT_EQ(answer.status, 0u) << "no HTTP answer to garbage: " << answer.body;
  }
  // A client that connects and says nothing holds its slot only until the
  // time-out, and others are served meanwhile.
  const int idle = ns_->Connect(9122);
  EXPECT_GE(idle, 0);
  EXPECT_EQ(Curl("https://localhost:9122/healthz").code, "200");
  if (idle >= 0) ::close(idle);
}

// Uses three client certificates: one from the configured CA with the allowed names, one with the
// same DNS name from a CA the server is not given, and one from the right CA under another name.
// Each case starts a server of its own.
TEST_F(TlsTest, ClientCertificatesAreAskedForRequiredAndVerifiedAsConfigured) {
  TestPki other("another CA");
  const TestPki::Pair client = pki_->Issue("scraper", "DNS:scraper.example,URI:spiffe://p/s", true);
  const TestPki::Pair stranger = other.Issue("scraper", "DNS:scraper.example", true);
  const TestPki::Pair wrongName = pki_->Issue("other", "DNS:other.example", true);
  auto with = [](const TestPki::Pair& p) {
    return std::vector<std::string>{"--cert", p.cert, "--key", p.key};
  };
  struct Case {
    std::string name;
    std::string config;  // after the server's keys
    std::vector<std::string> clientArgs;
    bool served;
  };
  // Indented to continue TlsKeys. The two "any" cases leave it out: there a certificate must be
  // sent, but its issuer is not checked.
  const std::string ca = "  client_ca_file: " + pki_->CaCert() + "\n";
  const std::vector<Case> cases = {
      {"required, given", "  client_auth_type: RequireAndVerifyClientCert\n" + ca, with(client),
       true},
      {"required, missing", "  client_auth_type: RequireAndVerifyClientCert\n" + ca, {}, false},
      {"required, another CA", "  client_auth_type: RequireAndVerifyClientCert\n" + ca,
       with(stranger), false},
      {"verified if given, missing",
       "  client_auth_type: VerifyClientCertIfGiven\n" + ca,
       {},
       true},
      {"verified if given, another CA", "  client_auth_type: VerifyClientCertIfGiven\n" + ca,
       with(stranger), false},
      {"any, another CA", "  client_auth_type: RequireAnyClientCert\n", with(stranger), true},
      {"any, missing", "  client_auth_type: RequireAnyClientCert\n", {}, false},
      {"allowed name (DNS)",
       "  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [scraper.example]\n",
       with(client), true},
      {"allowed name (URI)",
       "  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [\"spiffe://p/s\"]\n",
       with(client), true},
      {"name not allowed",
       "  client_auth_type: RequireAndVerifyClientCert\n" + ca +
           "  client_allowed_sans: [scraper.example]\n",
       with(wrongName), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(TlsKeys() + c.config);
    const CurlResult r = Curl("https://localhost:9122/healthz", c.clientArgs);
    if (c.served) {
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(r.code, "200");
    } else {
      // The exact curl error is left open. In TLS 1.3 the client can finish its side of the
      // handshake before the server rejects its certificate, so the refusal may come only when
      // curl reads the answer.
      EXPECT_NE(r.exit, 0);
      EXPECT_EQ(r.code, "000");
    }
    // Frees the port for the next case and shows that refused handshakes do not spoil an orderly
    // exit.
    EXPECT_EQ(corvane_->Stop(SIGTERM), 0);
  }
}

TEST_F(TlsTest, BasicAuthGuardsEveryRouteAfterTheRateLimit) {
  const std::string hash = HashOf("s3cret");
  Start(TlsKeys() + "basic_auth_users:\n  prometheus: " + hash + "\n");
  for (const std::string path : {"/healthz", "/metrics", "/", "/favicon.ico"}) {
    const std::string url = "https://localhost:9122" + path;
    EXPECT_EQ(Curl(url, {"-u", "prometheus:s3cret"}).code, "200") << path;
    // A wrong password, an unknown user and no credentials at all must get the same answer, so
    // that it does not tell which user names exist.
    for (const auto& credentials : std::vector<std::vector<std::string>>{
             {"-u", "prometheus:wrong"}, {"-u", "nobody:s3cret"}, {}}) {
      const CurlResult r = Curl(url, credentials);
      EXPECT_EQ(r.code, "401") << path << " " << ::testing::PrintToString(credentials);
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"corvane\", charset=\"UTF-8\"\r\n"),
                std::string::npos)
          << r.headers;
      EXPECT_EQ(r.body, "Unauthorized\n");
    }
  }
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0);

  // With the rate limit on, a request beyond it is refused before any
  // password is looked at.
  Start(TlsKeys() + "basic_auth_users:\n  prometheus: " + hash + "\n",
        {"--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"});
  // The limit is two requests and the interval of an hour outlasts the test. The 200 and the 401
  // use it up, so even the right password then gets 429. The probe in Start does not count, as it
  // sends no request.
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "prometheus:s3cret"}).code, "200");
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "prometheus:wrong"}).code, "401");
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "prometheus:wrong"}).code, "429");
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "prometheus:s3cret"}).code, "429");
}

// A stop while wrong passwords are being checked and more wait for the bcrypt
// thread: the checks still waiting are answered while the server goes away,
// and none of those answers may reach freed state.
TEST_F(TlsTest, SigtermDuringAFloodOfWrongPasswordsStopsCleanly) {
  const std::string hash = HashOf("s3cret");
  // Cost 12: each wrong password holds the bcrypt thread for about 0.15 s,
  // so the checks queued behind it outlast the one-second stop deadline.
  std::string slow = test::Run({"htpasswd", "-nbBC", "12", "x", "other"});
  slow = slow.substr(slow.find(':') + 1);
  while (!slow.empty() && (slow.back() == '\n' || slow.back() == '\r')) slow.pop_back();
  // The outcome depends on where the stop falls among the running and waiting checks, so each
  // round gives it another chance with a fresh server.
  for (int round = 0; round < 3; ++round) {
    // Without TLS keys the server speaks plain HTTP, which lets the threads below write their
    // requests directly.
    Start("basic_auth_users:\n  prometheus: " + hash + "\n  slow: " + slow + "\n");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 48; ++i) {
      // The lambda captures by reference, so stop, answered and ns_ must outlive the thread; the
      // join at the end of the round sees to that.
      flood.emplace_back([&] {
        // user "slow" with a wrong password: base64 of "slow:wrong".
        const std::string request =
            "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2xvdzp3cm9uZw==\r\n\r\n";
        // The outer loop connects anew when the server drops a connection. The inner one sends a
        // request only after the previous answer was read; status 0 means that no answer came.
        while (!stop) {
          HttpConnection c(*ns_, 9122);
          while (!stop && c.Connected() && c.WriteRaw(request) && c.Read().status != 0) {
            ++answered;
          }
        }
      });
    }
    // Until checks have queued up behind the bcrypt thread and been refused
    // beyond its queue: busy answers (429) come back at once.
    for (int i = 0; i < 500 && answered < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // At 0.15 s a check, one thread gets through about 33 in the 5 s of waiting, so 200 answers
    // must include quick refusals. Not a fatal check: returning here would destroy joinable
    // threads, which ends the whole test program.
    EXPECT_GE(answered.load(), 200) << "round " << round;
    // The flood goes on during the stop; setting the flag before it would let the queue drain and
    // miss the case under test.
    EXPECT_EQ(corvane_->Stop(SIGTERM), 0)
        << "round " << round << ": " << corvane_->Process().Stderr();
    stop = true;
    for (std::thread& t : flood) t.join();
  }
}

// Checks both ends of the version range with the default settings, then a server narrowed to one
// version and one cipher suite.
TEST_F(TlsTest, OnlyTls12And13AreOffered) {
  Start(TlsKeys());
  std::string out;
  // The client lowers its own security level so that only the server can say no.
  EXPECT_NE(SClient({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &out), 0) << out;
  EXPECT_EQ(SClient({"-tls1_2", "-cipher", "DEFAULT@SECLEVEL=0"}, &out), 0) << out;
  EXPECT_NE(out.find("New, TLSv1.2, Cipher is"), std::string::npos) << out;
  EXPECT_EQ(SClient({"-tls1_3"}, &out), 0) << out;
  EXPECT_NE(out.find("New, TLSv1.3, Cipher is"), std::string::npos) << out;
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0);

  // The configuration takes the standard's name of the suite, while s_client reports OpenSSL's
  // name for the same one. It is an ECDHE_RSA suite, so the test certificate must have an RSA key.
  Start(TlsKeys() +
        "  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n");
  EXPECT_NE(SClient({"-tls1_3"}, &out), 0) << out;
  EXPECT_EQ(SClient({"-tls1_2"}, &out), 0) << out;
  EXPECT_NE(out.find("ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << out;
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0);
}

// Each case must end with exit status 1 before anything listens, with a last line on standard
// error that begins with the path of the web configuration file.
TEST_F(TlsTest, AProblemWithTheWebConfigurationFailsStartUp) {
  TestPki other("another CA");
  // Issued for the same name, so only the key pair differs; its key is set beside the certificate
  // of server_.
  const TestPki::Pair mismatched = other.Issue("localhost", "DNS:localhost", false);
  struct Case {
    std::string name;
    std::string web;
    // Looked for anywhere in that line. Entries that stop after the key's path and a colon leave
    // the wording of the reason open.
    std::string error;  // the end of the last line on standard error
  };
  const std::string file = WebFile();
  const std::vector<Case> cases = {
      {"TLS 1.1", TlsKeys() + "  min_version: TLS11\n", "tls_server_config.min_version: "},
      {"unknown key", TlsKeys() + "  colour: blue\n", "tls_server_config.colour: unknown key"},
      {"certificate and key do not match",
       "tls_server_config:\n  cert_file: " + server_.cert + "\n  key_file: " + mismatched.key +
           "\n",
       file + ":3: tls_server_config.key_file: " + mismatched.key +
           ": the private key does not belong to the certificate"},
      {"missing key file",
       "tls_server_config:\n  cert_file: " + server_.cert + "\n  key_file: /nonexistent.key\n",
       "tls_server_config.key_file: "},
      {"a hash that is not bcrypt", "basic_auth_users:\n  prometheus: plain\n",
       "basic_auth_users.prometheus: "},
      {"not YAML", "tls_server_config: [\n", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Does not wait for the port, as the process is expected to exit by itself.
    Start(c.web, {}, false);
    const auto st = corvane_->Process().Wait(seconds(10));
    ASSERT_TRUE(st.has_value());
    // A process killed by a signal has 0 here, so a crash does not pass for an orderly failure.
    EXPECT_EQ(WEXITSTATUS(*st), 1);
    const std::string err = corvane_->Process().Stderr();
    // The search starts before the closing newline. For "a\nb\n" it begins at index 2, finds the
    // newline at 1 and leaves "b\n". With a single line it finds none, and npos + 1 gives the
    // start of the text.
    const size_t last = err.rfind('\n', err.size() - 2);
    const std::string lastLine = err.substr(last + 1);
    EXPECT_EQ(lastLine.rfind(file, 0), 0u) << err;
    EXPECT_NE(lastLine.find(c.error), std::string::npos) << err;
    // Logging was set up by then: the failure is in the log, then on standard error.
    EXPECT_NE(corvane_->Log().find("SetUp error: " + lastLine.substr(0, lastLine.size() - 1)),
              std::string::npos)
        << corvane_->Log();
    EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << "no secret in an error";
    EXPECT_EQ(corvane_->Process().Stdout(), "") << "nothing listened";
  }
}

TEST_F(TlsTest, ARotatedCertificateIsServedWithoutRestartAndABrokenFileFailsClosed) {
  Start(TlsKeys() + "basic_auth_users:\n  p: " + HashOf("pw") + "\n");
  // Asks the running server for its certificate, so it shows what is served and not what is on
  // disk. The first PEM block is the server's own certificate; 25 is the length of the END line,
  // which must be kept for the file to be valid PEM.
  const auto servedSerial = [&] {
    std::string out;
    SClient({"-showcerts"}, &out);
    const size_t begin = out.find("-----BEGIN CERTIFICATE-----");
    const size_t end = out.find("-----END CERTIFICATE-----");
    if (begin == std::string::npos || end == std::string::npos) return std::string("none");
    WriteFile(dir_.File("served.crt"), out.substr(begin, end - begin + 25) + "\n");
    return TestPki::Serial(dir_.File("served.crt"));
  };
  const std::string first = TestPki::Serial(server_.cert);
  EXPECT_EQ(servedSerial(), first);

  // Halfway through a rotation the certificate no longer matches the key:
  // the last good set stays. Then the key follows and the new set is served.
  const TestPki::Pair next = pki_->Issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  // Overwrites the file in place: the paths in the web configuration stay the same, and only the
  // content tells the server of the change.
  WriteFile(server_.cert, ReadFile(next.cert));
  // Gives the server time to look at the changed file. An immediate check would pass even if the
  // mismatched pair were about to be taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(servedSerial(), first);
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "p:pw"}).code, "200");
  WriteFile(server_.key, ReadFile(next.key));
  bool rotated = false;
  // Polls, because the moment at which the server notices the new key is not fixed: up to 50 tries
  // with 100 ms between them.
  for (int i = 0; i < 50 && !rotated; ++i) {
    rotated = servedSerial() == TestPki::Serial(next.cert);
    if (!rotated) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(rotated) << corvane_->Log();

  // An invalid edit answers 500 (the reason only in the log); repairing it
  // serves again. A new password takes effect with the file.
  WriteFile(WebFile(), TlsKeys() + "basic_auth_users: [\n");
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    // Until the edit is noticed, this request is still served under the old configuration, so
    // another code is no failure yet.
    const CurlResult r = Curl("https://localhost:9122/healthz", {"-u", "p:pw"});
    failed = r.code == "500";
    if (failed) {
      EXPECT_EQ(r.body, "Internal Server Error\n");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(failed);
  WriteFile(WebFile(), TlsKeys() + "basic_auth_users:\n  p: " + HashOf("new") + "\n");
  corvane_->Process().Signal(SIGHUP);  // checks at once
  bool repaired = false;
  for (int i = 0; i < 50 && !repaired; ++i) {
    repaired = Curl("https://localhost:9122/healthz", {"-u", "p:new"}).code == "200";
    if (!repaired) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(repaired);
  // The old password is refused now, so the new user table replaced the old one and was not merged
  // into it.
  EXPECT_EQ(Curl("https://localhost:9122/healthz", {"-u", "p:pw"}).code, "401");
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0);
  const std::string log = corvane_->Log();
  size_t errors = 0;
  // Counts the occurrences; at + 1 moves past the match just found, without which the loop would
  // not end.
  for (size_t at = log.find("Invalid web configuration"); at != std::string::npos;
       at = log.find("Invalid web configuration", at + 1)) {
    ++errors;
  }
  // The half-finished rotation must not be counted here; it has a message of its own, checked
  // next.
  EXPECT_EQ(errors, 1u) << "one error record per change\n" << log;
  EXPECT_NE(log.find("keeping the last good TLS set"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TlsTest, SocketsHandedOverBySystemdAreServed) {
  WriteFile(WebFile(), TlsKeys());
  // systemd-socket-activate hands the listening socket over as systemd does.
  const std::string config = dir_.File("corvane.yaml");
  // Port 9999 differs from that of the socket handed over, so the checks below can tell which of
  // the two is used.
  WriteFile(config, "port: 9999\nlog:\n  log_path: " + dir_.File("corvane.log") + "\n");
  Subprocess p(
      ns_->Exec({"systemd-socket-activate", "-l", "127.0.0.1:9122", CorvaneBinary(),
                 "--config=" + config, "--web.config.file=" + WebFile(), "--web.systemd-socket"}));
  CurlResult r;
  // systemd-socket-activate starts the command when a first connection comes in, so these requests
  // also set the server going.
  for (int i = 0; i < 100 && r.code != "200"; ++i) {
    r = Curl("https://localhost:9122/healthz");
    if (r.code != "200") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.code, "200") << p.Stderr();
  EXPECT_NE(p.Stdout().find("Listening and serving corvane on [https://127.0.0.1:9122]\n"),
            std::string::npos)
      << p.Stdout();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(seconds(10)).has_value());
  ExpectInOrder(ReadFile(dir_.File("corvane.log")),
                {"Serving on the socket handed over by systemd; address and port 0.0.0.0:9999 are "
                 "not used",
                 "Server is running on 127.0.0.1:9122"});

  // Without a socket handed over, the option is a set-up failure.
  int status = -1;
  // Run directly, with no activator in front, so there is no socket to take over and the process
  // has to end by itself.
  test::Run(ns_->Exec({CorvaneBinary(), "--config=" + config, "--web.systemd-socket"}), &status);
  EXPECT_EQ(status, 1);
}

// Runs the binary outside the namespace, since --check-config reads the files and exits. The three
// runs have a missing main configuration, two good files, and a web configuration with the wrong
// key.
TEST_F(TlsTest, CheckConfigReadsTheWebConfigurationToo) {
  TestPki other("another CA");
  const TestPki::Pair mismatched = other.Issue("localhost", "DNS:localhost", false);
  WriteFile(WebFile(), TlsKeys());
  int status = -1;
  EXPECT_EQ(test::Run({CorvaneBinary(), "--check-config", "--config=" + dir_.File("none.yaml"),
                       "--web.config.file=" + WebFile()},
                      &status),
            "");
  EXPECT_EQ(status, 1) << "the missing configuration file is a problem";
  WriteFile(dir_.File("corvane.yaml"), "port: 9122\n");
  Subprocess good({CorvaneBinary(), "--check-config", "--config=" + dir_.File("corvane.yaml"),
                   "--web.config.file=" + WebFile()});
  ASSERT_TRUE(good.Wait(seconds(10)).has_value());
  EXPECT_EQ(good.Stderr(), "");
  WriteFile(WebFile(), "tls_server_config:\n  cert_file: " + server_.cert +
                           "\n  key_file: " + mismatched.key + "\n");
  Subprocess bad({CorvaneBinary(), "--check-config", "--config=" + dir_.File("corvane.yaml"),
                  "--web.config.file=" + WebFile()});
  const auto st = bad.Wait(seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_EQ(bad.Stderr(), WebFile() + ":3: tls_server_config.key_file: " + mismatched.key +
                              ": the private key does not belong to the certificate\n");
}

}  // namespace
}  // namespace corvane::test
