// The web configuration as the service reads it: the file decoded by config/,
// its certificates, keys and users judged by server/.
//
// The reading is tested on real files beside certificates made at test time
// with the openssl command, with the exact failure texts and against
// `promtool check web-config`. The password hash is a fixed bcrypt hash of
// "secret" (htpasswd -nbBC 4).
#include "exporter/web_security.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "web_config_files.h"

namespace corvane::exporter {
namespace {

using test::Block;
using test::Expand;

constexpr char kHash[] = "$2y$04$orBUGrUHK8wxQPqgia3.4eg.PLQkfrPXJdxqSK.sDgRfLSwoJwDLe";

constexpr char kServerFiles[] =
    "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

// Certificates and keys made once for all the tests here.
class WebSecurityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { tls_ = std::make_unique<test::WebConfigFiles>(); }
  static void TearDownTestSuite() { tls_.reset(); }

  void SetUp() override {
    if (!tls_->Made() && !test::HasCommand("openssl")) {
      GTEST_SKIP() << "the openssl command is not installed";
    }
    ASSERT_TRUE(tls_->Made()) << "the openssl command could not make the test certificates";
  }

  static std::string Pem(const std::string& name) { return tls_->Text(name); }
  static std::string Dir() { return tls_->Dir(); }

  // Writes `yaml` as web.yml beside the certificates and reads it as
  // start-up does.
  static util::Result<WebSecurity::Reading> Load(const std::string& yaml) {
    test::WriteFile(File(), yaml);
    return WebSecurity::Read(File());
  }
  static std::string File() { return tls_->File("web.yml"); }

  static inline std::unique_ptr<test::WebConfigFiles> tls_;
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

}  // namespace
}  // namespace corvane::exporter
