// The web configuration as the service reads it: the file decoded by config/,
// its certificates, keys and users judged by server/, and the watcher that
// keeps the set in force current while the service runs.
//
// The reading is tested on real files beside certificates made at test time
// with the openssl command, with the exact failure texts and against
// `promtool check web-config`. The watcher is tested as a state machine on
// files that exist only in the test, whose stamps change exactly when the
// test changes them; no socket is opened. The password hash is a fixed bcrypt
// hash of "secret" (htpasswd -nbBC 4).
#include "exporter/web_security.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_writer.h"
#include "files.h"
#include "logger/logger.h"
#include "web_config_fixture.h"

namespace corvane::exporter {
namespace {

using test::Block;
using test::Expand;

constexpr char kHash[] = "$2y$04$orBUGrUHK8wxQPqgia3.4eg.PLQkfrPXJdxqSK.sDgRfLSwoJwDLe";

constexpr char kServerFiles[] =
    "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

// The certificates and keys of the fixture, and the web configuration read as start-up does.
class WebSecurityTest : public test::WebConfigFixture {
 protected:
  // Writes `yaml` as web.yml beside the certificates and reads it as
  // start-up does.
  static util::Result<WebSecurity::Reading> Load(const std::string& yaml) {
    test::WriteFile(File(), yaml);
    return WebSecurity::Read(File());
  }
};

struct BadCase {
  std::string name;
  std::string yaml;
  std::string failure;  // "{file}" is the web configuration file, "{dir}" its directory
};

// What the server judges reads like what the reader finds itself: the file,
// the line and the key, then the file the key names.
TEST_F(WebSecurityTest, CertificatesAndKeysFailWithTheKeyThatGaveThem) {
  const std::string serverFiles = kServerFiles;
  const std::string tls = "tls_server_config:\n";
  const std::vector<BadCase> cases = {
      {"a certificate file without a certificate",
       tls + "  cert_file: garbage.pem\n  key_file: server.key\n",
       "{file}:2: tls_server_config.cert_file: {dir}/garbage.pem: no PEM certificate found"},
      {"a broken certificate after the first",
       tls + "  cert: " +
           Block(
               Pem("server.crt") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
               4) +
           "  key_file: server.key\n",
       "{file}:2: tls_server_config.cert: a PEM certificate in it cannot be decoded"},
      {"a certificate as the key", tls + "  cert_file: server.crt\n  key_file: server.crt\n",
       "{file}:3: tls_server_config.key_file: {dir}/server.crt: no PEM private key found"},
      {"the key of another certificate", tls + "  cert_file: server.crt\n  key_file: ca.key\n",
       "{file}:3: tls_server_config.key_file: {dir}/ca.key: the private key does not belong to the "
       "certificate"},
      {"an encrypted key", tls + "  cert_file: server.crt\n  key_file: encrypted.key\n",
       "{file}:3: tls_server_config.key_file: {dir}/encrypted.key: the private key is encrypted; "
       "corvane takes an unencrypted key"},
      {"an inline key of another certificate",
       tls + "  cert_file: server.crt\n  key: " + Block(Pem("ca.key"), 4),
       "{file}:3: tls_server_config.key: the private key does not belong to the certificate"},
      {"a client CA without a certificate",
       serverFiles +
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
       "{file}:5: tls_server_config.client_ca_file: {dir}/garbage.pem: no PEM certificate found"},
      {"a cipher suite OpenSSL does not know",
       serverFiles + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "{file}: tls_server_config: cipher_suites: unknown cipher suite "
       "\"TLS_RSA_WITH_RC4_128_SHA\""},
      // The file itself is judged whole before the files it names, so that a
      // reload keeps the last good TLS set only while the file is valid.
      {"a bad user and a certificate file without a certificate",
       tls + "  cert_file: garbage.pem\n  key_file: server.key\nbasic_auth_users:\n  a: b\n",
       "{file}:5: basic_auth_users.a: not a bcrypt hash: it must begin with $2a$, $2b$ or $2y$"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<WebSecurity::Reading> got = Load(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), Expand(c.failure, Dir(), File()));
  }
}

// Hashes that crypt could not check a password against, or that Basic
// authentication could not reach; none may appear in the failure.
TEST_F(WebSecurityTest, UsersNeedABcryptHashAndANameBasicAuthCanSend) {
  const std::string h = kHash;
  const struct {
    std::string user;
    std::string hash;
    std::string failure;
  } cases[] = {
      {"a:b", h,
       "{file}:2: basic_auth_users.\"a:b\": a user name with \":\" cannot be sent in "
       "Basic authentication"},
      {"alice", "secret",
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must begin with $2a$, $2b$ or "
       "$2y$"},
      {"alice", "",
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must begin with $2a$, "
       "$2b$ or $2y$"},
      {"alice", "$2x$" + h.substr(4),
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must begin with $2a$, $2b$ or "
       "$2y$"},
      {"alice", "$6$saltsalt$" + h.substr(12),
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must begin with $2a$, $2b$ or "
       "$2y$"},
      {"alice", h.substr(0, 29),
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must be 60 characters, a two-digit "
       "cost between $ signs and 53 characters of ./A-Za-z0-9"},
      {"alice", h + "XX",
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must be 60 characters, a two-digit "
       "cost between $ signs and 53 characters of ./A-Za-z0-9"},
      {"alice", h.substr(0, 40) + "!" + h.substr(41),
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must be 60 characters, a two-digit "
       "cost between $ signs and 53 characters of ./A-Za-z0-9"},
      {"alice", "$2y$4$" + h.substr(7) + "x",
       "{file}:2: basic_auth_users.alice: not a bcrypt hash: it must be 60 characters, a two-digit "
       "cost between $ signs and 53 characters of ./A-Za-z0-9"},
      {"alice", "$2b$03$" + h.substr(7),
       "{file}:2: basic_auth_users.alice: the bcrypt cost 3 is outside 4 to 31"},
      {"alice", "$2a$32$" + h.substr(7),
       "{file}:2: basic_auth_users.alice: the bcrypt cost 32 is outside 4 to 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.hash);
    const util::Result<WebSecurity::Reading> got =
        Load("basic_auth_users:\n  \"" + c.user + "\": \"" + c.hash + "\"\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), Expand(c.failure, Dir(), File()));
    if (c.hash.size() > 8) {
      EXPECT_EQ(got.error().Text().find(c.hash.substr(7)), std::string::npos);
    }
  }
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const util::Result<WebSecurity::Reading> got =
        Load(std::string("basic_auth_users:\n  alice: ") + prefix + h.substr(4) + "\n");
    EXPECT_TRUE(got) << prefix;
  }
}

TEST_F(WebSecurityTest, AKeyThatIsNoKeyNeverReachesAFailure) {
  const std::string key = Pem("server.key");
  // Past the header of the key's encoding: the secret part.
  const std::string body = key.substr(key.find('\n') + 41, 20);
  const util::Result<WebSecurity::Reading> got = Load(
      "tls_server_config:\n  cert_file: server.crt\n  key: |\n    "
      "-----BEGIN PRIVATE KEY-----\n    " +
      body + "\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), File() + ":3: tls_server_config.key: no PEM private key found");
}

// promtool check web-config and corvane's start-up give the same verdict on
// files of the keys both know. Debian 12's promtool predates
// client_allowed_sans and the inline PEM keys, so those are left out.
class WebSecurityPromtoolTest : public WebSecurityTest {
 protected:
  void SetUp() override {
    WebSecurityTest::SetUp();
    if (!test::HasCommand("promtool")) GTEST_SKIP() << "promtool is not installed";
  }

  static bool PromtoolAccepts(const std::string& yaml) {
    test::WriteFile(File(), yaml);
    return test::RunQuietly("promtool check web-config " + test::ShellQuote(File()));
  }
};

struct VerdictCase {
  std::string yaml;
  bool valid;
};

TEST_F(WebSecurityPromtoolTest, AgreesWithPromtool) {
  const std::string files = kServerFiles;
  const std::string h = kHash;
  const std::vector<VerdictCase> cases = {
      {"", true},
      {"{}\n", true},
      {files, true},
      {files + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n", true},
      {files + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n", true},
      {files + "  client_auth_type: RequireClientCert\n", true},
      {files + "  client_auth_type: RequestClientCert\n  client_ca_file: ca.crt\n", true},
      {files + "  min_version: TLS13\n  max_version: TLS13\n", true},
      {files +
           "  cipher_suites: [TLS_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
           "  prefer_server_cipher_suites: false\n",
       true},
      {files + "  curve_preferences: [CurveP256, CurveP384, CurveP521, X25519]\n", true},
      {"tls_server_config:\n  cert_file: both.pem\n  key_file: both.pem\n", true},
      {"http_server_config:\n  http2: false\n  headers:\n    X-Frame-Options: sameorigin\n"
       "    X-Content-Type-Options: nosniff\n    Content-Security-Policy: default-src 'none'\n"
       "    X-XSS-Protection: \"0\"\n    Strict-Transport-Security: max-age=63072000\n",
       true},
      {"basic_auth_users:\n  alice: " + h + "\n  bob: $2a$" + h.substr(4) + "\n", true},
      {"basic_auth_users: {}\n", true},
      {"- a\n", false},
      {"foo: 1\n", false},
      {files + "  foo: 1\n", false},
      {files + "  key_file: server.key\n", false},
      {"tls_server_config: 1\n", false},
      {"http_server_config:\n  http2: \"true\"\n", false},
      {files + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", false},
      {"tls_server_config:\n  cert_file: server.crt\n", false},
      {"tls_server_config:\n  key_file: server.key\n", false},
      {"tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n", false},
      {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n", false},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: ca.key\n", false},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: encrypted.key\n", false},
      {files + "  client_ca_file: ca.crt\n", false},
      {files + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: none.crt\n",
       false},
      {files + "  client_auth_type: Foo\n", false},
      {files + "  min_version: TLS14\n", false},
      {files + "  curve_preferences: [X448]\n", false},
      {"http_server_config:\n  headers:\n    Server: x\n", false},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n", false},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n", false},
      {"basic_auth_users:\n  alice: secret\n", false},
      {"basic_auth_users:\n  alice: " + h.substr(0, 29) + "\n", false},
      {"basic_auth_users:\n  alice: $2y$03$" + h.substr(7) + "\n", false},
      {"basic_auth_users:\n  alice: " + h + "\n  alice: " + h + "\n", false},
      {"basic_auth_users: []\n", false},
      // Refused by both: a suite name that neither knows (OpenSSL 3 has no
      // RC4); corvane's reader keeps the names as given, the server checks
      // them when it maps them to OpenSSL's.
      {files + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n", false},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(PromtoolAccepts(c.yaml), c.valid);
    const util::Result<WebSecurity::Reading> web = Load(c.yaml);
    EXPECT_EQ(web.has_value(), c.valid) << (web ? "" : web.error().Text());
  }
}

// Where the verdicts differ on purpose; each is checked against promtool so
// that a change on either side shows here.
TEST_F(WebSecurityPromtoolTest, DisagreesWithPromtoolWhereCorvaneIsStricterOrWider) {
  const std::string files = kServerFiles;
  const std::string h = kHash;
  const std::vector<VerdictCase> cases = {
      // Refused here: TLS 1.0 and 1.1 (deprecated; Debian's OpenSSL 3 refuses
      // them at its default security level).
      {files + "  min_version: TLS10\n", false},
      {files + "  min_version: TLS11\n", false},
      // Refused here: a range that no handshake could use.
      {files + "  min_version: TLS13\n  max_version: TLS12\n", false},
      // Refused here: verification with no client CA (promtool falls back on
      // the system's roots; corvane verifies client certificates against the
      // configured CA only).
      {files + "  client_auth_type: VerifyClientCertIfGiven\n", false},
      {files + "  client_auth_type: RequireAndVerifyClientCert\n", false},
      // Refused here: a client CA file with no certificate in it (promtool
      // skips what it cannot read).
      {files + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: garbage.pem\n",
       false},
      // Refused here: a TLS section without a certificate and key (promtool
      // then serves plain HTTP and ignores the section).
      {"tls_server_config:\n  min_version: TLS12\n", false},
      // Refused here: a header value that would split the answer.
      {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nX: y\"\n", false},
      // Refused here: a user name Basic authentication cannot send, and
      // hashes that are not exactly a $2a$, $2b$ or $2y$ bcrypt hash.
      {"basic_auth_users:\n  \"a:b\": " + h + "\n", false},
      {"basic_auth_users:\n  alice: $2x$" + h.substr(4) + "\n", false},
      {"basic_auth_users:\n  alice: " + h + "XX\n", false},
      // Accepted here: header names in any letter case, X-Frame-Options and
      // X-Content-Type-Options values in any letter case.
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n", true},
      {"http_server_config:\n  headers:\n    X-Frame-Options: DENY\n", true},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: NOSNIFF\n", true},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(PromtoolAccepts(c.yaml), !c.valid);
    const util::Result<WebSecurity::Reading> web = Load(c.yaml);
    EXPECT_EQ(web.has_value(), c.valid) << (web ? "" : web.error().Text());
  }
}

// --- The watcher --------------------------------------------------------------

// Files that exist only in the test. A write changes a file in place (the same
// inode, a new size and time), a replacement is a new file renamed over the
// old one, as the system's calls would do; the time is a counter that every
// change moves on. Thread-safe.
class FakeFiles {
 public:
  void Write(const std::string& path, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    File& f = files_[path];
    if (f.inode == 0) f.inode = nextInode_++;
    f.text = std::move(text);
    f.time = ++time_;
  }
  void Replace(const std::string& path, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = {std::move(text), nextInode_++, ++time_};
  }
  // A change that leaves the stamp as it was (same inode, size and time):
  // only a read on demand finds it.
  void WriteUnseen(const std::string& path, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path].text = std::move(text);
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(path);
  }
  // Runs `change` right after the next read of `path` has taken its text: a
  // change made while the file was being read.
  void DuringNextRead(const std::string& path, std::function<void()> change) {
    std::lock_guard<std::mutex> lock(mu_);
    duringRead_[path] = std::move(change);
  }
  int Reads(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto r = reads_.find(path);
    return r == reads_.end() ? 0 : r->second;
  }

  WebFiles Files() {
    return {[this](const std::string& path) { return Stamp(path); },
            [this](const std::string& path) { return Read(path); }};
  }

 private:
  struct File {
    std::string text;
    ino_t inode = 0;
    long time = 0;
  };

  FileStamp Stamp(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto f = files_.find(path);
    if (f == files_.end()) return {};
    return {
        true, 1, f->second.inode, static_cast<off_t>(f->second.text.size()), {f->second.time, 0}};
  }

  config::ConfigFileText Read(const std::string& path) {
    std::string text;
    std::function<void()> change;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++reads_[path];
      const auto f = files_.find(path);
      if (f == files_.end()) return {false, util::SystemError(ENOENT, "open " + path)};
      text = f->second.text;
      if (const auto c = duringRead_.find(path); c != duringRead_.end()) {
        change = std::move(c->second);
        duringRead_.erase(c);
      }
    }
    if (change) change();
    return {true, std::move(text)};
  }

  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> reads_;
  std::map<std::string, std::function<void()>> duringRead_;
  ino_t nextInode_ = 1;
  long time_ = 0;
};

constexpr char kWeb[] = "/etc/corvane/web.yml";
constexpr char kCert[] = "/etc/corvane/server.crt";
constexpr char kKey[] = "/etc/corvane/server.key";

// The same password's hash under each of bcrypt's three prefixes: three
// distinct valid hashes.
std::string Hash(const char* prefix) { return prefix + std::string(kHash).substr(4); }

std::string UsersOf(const char* prefix) { return "basic_auth_users:\n  p: " + Hash(prefix) + "\n"; }

constexpr char kTlsFiles[] =
    "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

class WebSecurityWatchTest : public WebSecurityTest {
 protected:
  void SetUp() override {
    WebSecurityTest::SetUp();
    if (IsSkipped()) return;
    logger::Init(std::make_unique<test::CaptureWriter>(log_), "info");
    files_.Write(kCert, Pem("server.crt"));
    files_.Write(kKey, Pem("server.key"));
  }
  void TearDown() override { logger::InitDefaultLog(); }

  // The watcher of the files as they are now.
  std::unique_ptr<WebSecurity> Watch() {
    util::Result<WebSecurity::Reading> read = WebSecurity::Read(kWeb, files_.Files());
    EXPECT_TRUE(read) << read.error().Text();
    if (!read) return nullptr;
    return std::make_unique<WebSecurity>(std::move(*read), files_.Files());
  }

  // The lines logged at `level` ("ERROR", "INFO") that hold `text`.
  int Logged(const std::string& level, const std::string& text) const {
    int n = 0;
    for (const std::string& line : log_->lines) {
      n += line.starts_with("[" + level + "]") && line.find(text) != std::string::npos;
    }
    return n;
  }

  FakeFiles files_;
  std::shared_ptr<test::Captured> log_ = std::make_shared<test::Captured>();
};

// User p's hash in a set, "" without one.
std::string HashOfP(const server::SecuritySet& set) {
  if (set.users == nullptr) return "";
  const auto p = set.users->find("p");
  return p == set.users->end() ? "" : p->second;
}

// The common name of the certificate a set's TLS context serves.
std::string ServedName(const server::SecuritySet& set) {
  if (set.tls == nullptr) return "";
  X509* cert = SSL_CTX_get0_certificate(set.tls->native_handle());
  char name[256] = {};
  if (cert == nullptr || X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName,
                                                   name, sizeof name) < 0) {
    return "";
  }
  return name;
}

TEST_F(WebSecurityWatchTest, AFileChangedWhileItIsReadIsReadAgain) {
  // At start-up, the key changes (with its certificate) while it is read.
  files_.Write(kWeb, kTlsFiles);
  files_.DuringNextRead(kKey, [this] {
    files_.Write(kCert, Pem("ca.crt"));
    files_.Write(kKey, Pem("ca.key"));
  });
  std::unique_ptr<WebSecurity> watcher = Watch();
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(ServedName(*watcher->Current()), "localhost");
  watcher->Check();
  EXPECT_EQ(ServedName(*watcher->Current()), "client-ca");

  // At a check, the configuration file changes again while it is read.
  files_.Write(kWeb, std::string(kTlsFiles) + UsersOf("$2a$"));
  files_.DuringNextRead(kWeb,
                        [this] { files_.Write(kWeb, std::string(kTlsFiles) + UsersOf("$2b$")); });
  watcher->Check();
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2a$"));
  watcher->Check();
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2b$"));

  const int reads = files_.Reads(kWeb);
  watcher->Check();
  EXPECT_EQ(files_.Reads(kWeb), reads) << "nothing changed, nothing is read";
  EXPECT_EQ(Logged("INFO", "Web configuration /etc/corvane/web.yml read"), 3);
}

// From a valid set with TLS and a user, each kind of failure of a reading.
TEST_F(WebSecurityWatchTest, EachFailureKeepsWhatItShould) {
  const std::string good = std::string(kTlsFiles) + UsersOf("$2a$");
  const struct {
    std::string name;
    std::function<void(FakeFiles&)> edit;  // the change made to the files
    bool broken;                           // answered 500
    bool sameTls;                          // the TLS context served before
    std::string hash;                      // user p's in force
    std::string logged;                    // the error logged
  } cases[] = {
      {"not YAML", [](FakeFiles& f) { f.Write(kWeb, "basic_auth_users: [\n"); }, true, true,
       Hash("$2a$"),
       "Invalid web configuration, answering 500 until it is valid: /etc/corvane/web.yml: yaml: "},
      {"a bad hash", [](FakeFiles& f) { f.Write(kWeb, "basic_auth_users:\n  p: x\n"); }, true, true,
       Hash("$2a$"),
       "Invalid web configuration, answering 500 until it is valid: /etc/corvane/web.yml:2: "
       "basic_auth_users.p: not a bcrypt hash"},
      {"a certificate that does not decode",
       [](FakeFiles& f) { f.Write(kCert, "not a certificate\n"); }, false, true, Hash("$2a$"),
       "/etc/corvane/web.yml:2: tls_server_config.cert_file: /etc/corvane/server.crt: no PEM "
       "certificate found; keeping the last good TLS set"},
      {"a key that does not belong", [](FakeFiles& f) { f.Replace(kKey, Pem("ca.key")); }, false,
       true, Hash("$2a$"),
       "/etc/corvane/server.key: the private key does not belong to the certificate; keeping the "
       "last good TLS set"},
      {"a missing key", [](FakeFiles& f) { f.Remove(kKey); }, false, true, Hash("$2a$"),
       "tls_server_config.key_file: open /etc/corvane/server.key: no such file or directory; "
       "keeping the last good TLS set"},
      {"a cipher suite OpenSSL refuses",
       [](FakeFiles& f) {
         f.Write(kWeb, std::string(kTlsFiles) + "  cipher_suites: [TLS_NOPE]\n" + UsersOf("$2b$"));
       },
       false, true, Hash("$2b$"),
       "/etc/corvane/web.yml: tls_server_config: cipher_suites: unknown cipher suite "},
      {"no TLS any more", [](FakeFiles& f) { f.Write(kWeb, UsersOf("$2b$")); }, false, true,
       Hash("$2b$"), "/etc/corvane/web.yml: TLS stays on until a restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.Write(kWeb, good);
    files_.Write(kCert, Pem("server.crt"));
    files_.Write(kKey, Pem("server.key"));
    log_->lines.clear();
    std::unique_ptr<WebSecurity> watcher = Watch();
    ASSERT_NE(watcher, nullptr);
    const std::shared_ptr<asio::ssl::context> before = watcher->Current()->tls;
    c.edit(files_);
    watcher->Check();
    const std::shared_ptr<const server::SecuritySet> now = watcher->Current();
    EXPECT_EQ(now->broken, c.broken);
    EXPECT_EQ(now->tls == before, c.sameTls);
    EXPECT_EQ(HashOfP(*now), c.hash);
    EXPECT_EQ(Logged("ERROR", c.logged), 1) << ::testing::PrintToString(log_->lines);
  }
}

TEST_F(WebSecurityWatchTest, AnInvalidEditAnswers500UntilItIsRepaired) {
  files_.Write(kWeb, std::string(kTlsFiles) + UsersOf("$2a$"));
  std::unique_ptr<WebSecurity> watcher = Watch();
  ASSERT_NE(watcher, nullptr);
  const std::shared_ptr<asio::ssl::context> tls = watcher->Current()->tls;

  files_.Write(kWeb, std::string(kTlsFiles) + "basic_auth_users: [\n");
  for (int i = 0; i < 3; ++i) watcher->Check();
  EXPECT_TRUE(watcher->Current()->broken);
  EXPECT_EQ(watcher->Current()->tls, tls) << "handshakes keep the last good TLS set";
  files_.Write(kWeb, std::string(kTlsFiles) + "colour: blue\n");  // another problem
  watcher->Check();
  EXPECT_TRUE(watcher->Current()->broken);

  files_.Write(kWeb, std::string(kTlsFiles) + UsersOf("$2b$"));
  watcher->Check();
  EXPECT_FALSE(watcher->Current()->broken);
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2b$"));
  EXPECT_EQ(Logged("ERROR", "Invalid web configuration"), 2) << "one error record per change";
  EXPECT_EQ(Logged("INFO", "Web configuration /etc/corvane/web.yml read"), 1);
}

TEST_F(WebSecurityWatchTest, ADeletedFileIsMissedUntilItIsBack) {
  const struct {
    const char* file;
    bool broken;  // while it is gone
  } cases[] = {{kWeb, true}, {kKey, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    files_.Write(kWeb, std::string(kTlsFiles) + UsersOf("$2a$"));
    std::unique_ptr<WebSecurity> watcher = Watch();
    ASSERT_NE(watcher, nullptr);
    const std::shared_ptr<asio::ssl::context> tls = watcher->Current()->tls;
    files_.Remove(c.file);
    watcher->Check();
    EXPECT_EQ(watcher->Current()->broken, c.broken);
    EXPECT_EQ(watcher->Current()->tls, tls);
    // A missing certificate or key is tried again at every check; a missing
    // configuration file when it comes back.
    const int reads = files_.Reads(kWeb);
    watcher->Check();
    EXPECT_EQ(files_.Reads(kWeb), reads + (c.broken ? 0 : 1));

    files_.Replace(kWeb, std::string(kTlsFiles) + UsersOf("$2b$"));
    files_.Replace(kKey, Pem("server.key"));
    watcher->Check();
    EXPECT_FALSE(watcher->Current()->broken);
    EXPECT_NE(watcher->Current()->tls, tls);
    EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2b$"));
  }
}

TEST_F(WebSecurityWatchTest, ACertificateRotatedByRenameIsServedOnceTheKeyFollows) {
  files_.Write(kWeb, kTlsFiles);
  std::unique_ptr<WebSecurity> watcher = Watch();
  ASSERT_NE(watcher, nullptr);
  const std::shared_ptr<asio::ssl::context> first = watcher->Current()->tls;

  files_.Replace(kCert, Pem("ca.crt"));  // the new certificate, its key not yet
  for (int i = 0; i < 3; ++i) watcher->Check();
  EXPECT_EQ(watcher->Current()->tls, first);
  EXPECT_FALSE(watcher->Current()->broken);
  EXPECT_EQ(Logged("ERROR", "keeping the last good TLS set"), 1) << "once, however often tried";

  files_.Replace(kKey, Pem("ca.key"));
  watcher->Check();
  EXPECT_EQ(ServedName(*watcher->Current()), "client-ca");
  EXPECT_EQ(Logged("INFO", "Web configuration /etc/corvane/web.yml read"), 1);
}

TEST_F(WebSecurityWatchTest, SighupReadsAtOnceWhatAStampDoesNotShow) {
  files_.Write(kWeb, UsersOf("$2a$"));
  std::unique_ptr<WebSecurity> watcher = Watch();
  ASSERT_NE(watcher, nullptr);
  files_.WriteUnseen(kWeb, UsersOf("$2b$"));
  watcher->Check();
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2a$"));
  watcher->CheckNow();
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2b$"));
  EXPECT_EQ(files_.Reads(kWeb), 2);
}

// Connections and requests take the set in force while a reading is under
// way, without waiting for it.
TEST_F(WebSecurityWatchTest, TheSetInForceIsTakenWhileAReadingWaits) {
  files_.Write(kWeb, UsersOf("$2a$"));
  std::unique_ptr<WebSecurity> watcher = Watch();
  ASSERT_NE(watcher, nullptr);
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  files_.Write(kWeb, UsersOf("$2b$"));
  files_.DuringNextRead(kWeb, [&reading, released] {
    reading.set_value();
    released.wait();
  });
  std::thread check([&watcher] { watcher->Check(); });
  reading.get_future().wait();
  // On a thread of its own, so that a Current that waited for the reading
  // fails the test instead of hanging it.
  std::future<std::string> taken =
      std::async(std::launch::async, [&watcher] { return HashOfP(*watcher->Current()); });
  const bool answered = taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  check.join();
  ASSERT_TRUE(answered) << "Current waited for the reading";
  EXPECT_EQ(taken.get(), Hash("$2a$"));
  EXPECT_EQ(HashOfP(*watcher->Current()), Hash("$2b$"));
}

}  // namespace
}  // namespace corvane::exporter
