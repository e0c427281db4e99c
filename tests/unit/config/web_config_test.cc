// The web configuration file as config/ reads it: every key, the files it
// names, where each PEM text and user came from, and the exact failure texts
// of what the file alone decides. What the server judges in the texts it
// returns (certificates, keys, hashes) is tested with the whole reading, in
// tests/unit/exporter/web_security_test.cc.
//
// Certificates and keys are made at test time with the openssl command; the
// password hash is a fixed bcrypt hash of "secret" (htpasswd -nbBC 4).
#include "config/web_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "web_config_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using config::ClientAuth;
using config::LoadWebConfig;
using config::TlsVersion;
using config::WebConfig;
using test::Block;
using test::Expand;

constexpr char kHash[] = "$2y$04$orBUGrUHK8wxQPqgia3.4eg.PLQkfrPXJdxqSK.sDgRfLSwoJwDLe";

class WebConfigTest : public test::WebConfigFixture {
 protected:
  // Writes `yaml` as web.yml beside the certificates and loads it.
  static util::Result<WebConfig> Load(const std::string& yaml) {
    test::WriteFile(File(), yaml);
    return LoadWebConfig(File());
  }
};

constexpr char kServerFiles[] =
    "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

struct GoodCase {
  std::string name;
  std::string yaml;
  std::function<void(WebConfig&)> want;  // applied to a WebConfig with only `files` set
};

TEST_F(WebConfigTest, GoodFilesGiveTheirSettings) {
  const auto withTls = [](WebConfig& c, const std::function<void(config::TlsSettings&)>& f) {
    config::TlsSettings t;
    t.certPem = Pem("server.crt");
    t.keyPem = Pem("server.key");
    f(t);
    c.tls = t;
  };
  const std::string serverFiles = kServerFiles;
  const std::vector<GoodCase> cases = {
      {"empty", "", [](WebConfig&) {}},
      {"an empty mapping", "{}\n", [](WebConfig&) {}},
      {"null", "~\n", [](WebConfig&) {}},
      {"only comments", "# nothing\n", [](WebConfig&) {}},
      {"empty sections", "tls_server_config:\nhttp_server_config: {}\nbasic_auth_users: ~\n",
       [](WebConfig&) {}},
      {"certificate and key files", serverFiles,
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings&) {});
         c.files.push_back(Dir() + "/server.crt");
         c.files.push_back(Dir() + "/server.key");
       }},
      {"inline certificate and key",
       "tls_server_config:\n  cert: " + Block(Pem("server.crt"), 4) +
           "  key: " + Block(Pem("server.key"), 4),
       [&](WebConfig& c) { withTls(c, [](config::TlsSettings&) {}); }},
      {"one file holding both", "tls_server_config:\n  cert_file: both.pem\n  key_file: both.pem\n",
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings& t) { t.certPem = t.keyPem = Pem("both.pem"); });
         c.files.push_back(Dir() + "/both.pem");
         c.files.push_back(Dir() + "/both.pem");
       }},
      {"every key",
       serverFiles +
           "  client_auth_type: RequireAndVerifyClientCert\n"
           "  client_ca_file: ca.crt\n"
           "  client_allowed_sans: [client.example, 10.0.0.1]\n"
           "  min_version: TLS13\n"
           "  max_version: TLS13\n"
           "  cipher_suites: [TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256]\n"
           "  prefer_server_cipher_suites: false\n"
           "  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]\n"
           "http_server_config:\n"
           "  http2: false\n"
           "  headers:\n"
           "    x-frame-options: DENY\n"
           "    Content-Security-Policy: default-src 'self'\n"
           "    X-CONTENT-TYPE-OPTIONS: NoSniff\n"
           "    x-xss-protection: 1; mode=block\n"
           "    strict-transport-security: max-age=31536000\n"
           "basic_auth_users:\n"
           "  bob: " +
           std::string(kHash) + "\n  alice: " + kHash + "\n",
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings& t) {
           t.clientAuth = ClientAuth::kRequireAndVerifyClientCert;
           t.clientCaPem = Pem("ca.crt");
           t.clientAllowedSans = {"client.example", "10.0.0.1"};
           t.minVersion = t.maxVersion = TlsVersion::kTls13;
           t.cipherSuites = {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
           t.preferServerCipherSuites = false;
           t.curves = {"X25519", "P-256", "P-384", "P-521"};
         });
         c.http2 = false;
         c.headers = {{"X-Frame-Options", "DENY"},
                      {"Content-Security-Policy", "default-src 'self'"},
                      {"X-Content-Type-Options", "NoSniff"},
                      {"X-XSS-Protection", "1; mode=block"},
                      {"Strict-Transport-Security", "max-age=31536000"}};
         c.users = {{"alice", kHash}, {"bob", kHash}};
         for (const char* f : {"server.crt", "server.key", "ca.crt"}) {
           c.files.push_back(Dir() + "/" + f);
         }
       }},
      {"the older name of RequireAnyClientCert, with an inline CA",
       serverFiles +
           "  client_auth_type: RequireClientCert\n  client_ca: " + Block(Pem("ca.crt"), 4),
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings& t) {
           t.clientAuth = ClientAuth::kRequireAnyClientCert;
           t.clientCaPem = Pem("ca.crt");
         });
         c.files.push_back(Dir() + "/server.crt");
         c.files.push_back(Dir() + "/server.key");
       }},
      {"client auth without a CA, empty versions keep the defaults",
       serverFiles + "  client_auth_type: RequestClientCert\n  min_version:\n  max_version: ~\n"
                     "  cipher_suites: []\n  curve_preferences:\n",
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings& t) { t.clientAuth = ClientAuth::kRequestClientCert; });
         c.files.push_back(Dir() + "/server.crt");
         c.files.push_back(Dir() + "/server.key");
       }},
      {"VerifyClientCertIfGiven, TLS12 only, YAML 1.1 booleans",
       serverFiles + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: " + Dir() +
           "/ca.crt\n  max_version: TLS12\n  prefer_server_cipher_suites: yes\n"
           "http_server_config:\n  http2: off\n",
       [&](WebConfig& c) {
         withTls(c, [](config::TlsSettings& t) {
           t.clientAuth = ClientAuth::kVerifyClientCertIfGiven;
           t.clientCaPem = Pem("ca.crt");
           t.maxVersion = TlsVersion::kTls12;
         });
         c.http2 = false;
         for (const char* f : {"server.crt", "server.key", "ca.crt"}) {
           c.files.push_back(Dir() + "/" + f);
         }
       }},
      {"only users",
       std::string("basic_auth_users:\n  \"\": ") + kHash + "\n  \"john doe\": " + kHash,
       [](WebConfig& c) {
         c.users = {{"", kHash}, {"john doe", kHash}};
       }},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<WebConfig> got = Load(c.yaml);
    ASSERT_TRUE(got) << got.error().Text();
    WebConfig want;
    want.files = {File()};
    c.want(want);
    EXPECT_EQ(got->tls.has_value(), want.tls.has_value());
    if (got->tls && want.tls) {
      const config::TlsSettings& g = *got->tls;
      const config::TlsSettings& w = *want.tls;
      EXPECT_EQ(g.certPem, w.certPem);
      EXPECT_TRUE(g.keyPem == w.keyPem);  // not printed
      EXPECT_EQ(g.clientAuth, w.clientAuth);
      EXPECT_EQ(g.clientCaPem, w.clientCaPem);
      EXPECT_EQ(g.clientAllowedSans, w.clientAllowedSans);
      EXPECT_EQ(g.minVersion, w.minVersion);
      EXPECT_EQ(g.maxVersion, w.maxVersion);
      EXPECT_EQ(g.cipherSuites, w.cipherSuites);
      EXPECT_EQ(g.preferServerCipherSuites, w.preferServerCipherSuites);
      EXPECT_EQ(g.curves, w.curves);
    }
    EXPECT_EQ(got->http2, want.http2);
    EXPECT_EQ(got->headers, want.headers);
    EXPECT_EQ(got->users, want.users);
    EXPECT_EQ(got->files, want.files);
  }
}

struct BadCase {
  std::string name;
  std::string yaml;
  std::string failure;  // "{file}" is the web configuration file, "{dir}" its directory
};

TEST_F(WebConfigTest, BadFilesFailWithOneTextNamingTheKey) {
  const std::string serverFiles = kServerFiles;
  const std::string tls = "tls_server_config:\n";
  const std::vector<BadCase> cases = {
      {"not YAML", "http_server_config:\n  headers: [a\n",
       "{file}: yaml: line 3, column 1: end of sequence flow not found"},
      {"a sequence", "- tls_server_config\n", "{file}:1: a sequence is not a mapping"},
      {"an unknown key", "basic_auth_users: {}\nweb_config: 1\n",
       "{file}:2: web_config: unknown key"},
      {"an unknown key in a section", serverFiles + "  cert_path: x\n",
       "{file}:4: tls_server_config.cert_path: unknown key"},
      {"keys match with their case", "HTTP_server_config: {}\n",
       "{file}:1: HTTP_server_config: unknown key"},
      {"a repeated key", serverFiles + "  key_file: server.key\n",
       "{file}:4: tls_server_config.key_file: repeated key"},
      {"a repeated user", std::string("basic_auth_users:\n  a: ") + kHash + "\n  a: " + kHash,
       "{file}:3: basic_auth_users.a: repeated key"},
      {"a section that is not a mapping", "tls_server_config: on\n",
       "{file}:1: tls_server_config: a scalar is not a mapping"},
      {"a switch that is not a switch", "http_server_config:\n  http2: \"true\"\n",
       "{file}:2: http_server_config.http2: a scalar is not true or false"},
      {"a list that is not a list", serverFiles + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "{file}:4: tls_server_config.cipher_suites: a scalar is not a sequence"},
      {"a list of lists", serverFiles + "  client_allowed_sans: [a, [b]]\n",
       "{file}:4: tls_server_config.client_allowed_sans[1]: a sequence is not text"},
      {"a header value that is not text",
       "http_server_config:\n  headers:\n    X-Frame-Options: [deny]\n",
       "{file}:3: http_server_config.headers.X-Frame-Options: a sequence is not text"},

      {"no key", tls + "  cert_file: server.crt\n",
       "{file}: tls_server_config: a certificate and a private key are both required"},
      {"no certificate", tls + "  key: " + Block(Pem("server.key"), 4),
       "{file}: tls_server_config: a certificate and a private key are both required"},
      {"a section with no certificate or key", tls + "  min_version: TLS12\n",
       "{file}: tls_server_config: a certificate and a private key are both required"},
      {"an empty file name", tls + "  cert_file: \"\"\n  key_file: server.key\n",
       "{file}: tls_server_config: a certificate and a private key are both required"},
      {"a file and its inline form", serverFiles + "  cert: " + Block(Pem("server.crt"), 4),
       "{file}:4: tls_server_config.cert: give cert_file or cert, not both"},
      {"a key file and an inline key", serverFiles + "  key: " + Block(Pem("server.key"), 4),
       "{file}:4: tls_server_config.key: give key_file or key, not both"},
      {"a missing certificate file", tls + "  cert_file: missing.crt\n  key_file: server.key\n",
       "{file}:2: tls_server_config.cert_file: open {dir}/missing.crt: no such file or directory"},
      {"a key file that is a directory", tls + "  cert_file: server.crt\n  key_file: adir\n",
       "{file}:3: tls_server_config.key_file: read {dir}/adir: is a directory"},
      {"a missing client CA file",
       serverFiles + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + Dir() +
           "/none/ca.crt\n",
       "{file}:5: tls_server_config.client_ca_file: open {dir}/none/ca.crt: no such file or "
       "directory"},
      {"an unknown client auth type",
       serverFiles + "  client_auth_type: requireandverifyclientcert\n",
       "{file}:4: tls_server_config.client_auth_type: \"requireandverifyclientcert\" is not "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
       "RequireAndVerifyClientCert"},
      {"a client CA with NoClientCert", serverFiles + "  client_ca_file: ca.crt\n",
       "{file}:4: tls_server_config.client_ca_file: a client CA is given, but client_auth_type "
       "NoClientCert asks for no client certificate"},
      {"an inline client CA with NoClientCert",
       serverFiles + "  client_auth_type: NoClientCert\n  client_ca: " + Block(Pem("ca.crt"), 4),
       "{file}:5: tls_server_config.client_ca: a client CA is given, but client_auth_type "
       "NoClientCert asks for no client certificate"},
      {"verification without a CA", serverFiles + "  client_auth_type: VerifyClientCertIfGiven\n",
       "{file}:4: tls_server_config.client_auth_type: VerifyClientCertIfGiven needs a client CA "
       "(client_ca_file or client_ca) to verify client certificates with"},
      {"required verification without a CA",
       serverFiles + "  client_auth_type: RequireAndVerifyClientCert\n",
       "{file}:4: tls_server_config.client_auth_type: RequireAndVerifyClientCert needs a client CA "
       "(client_ca_file or client_ca) to verify client certificates with"},
      {"TLS11", serverFiles + "  min_version: TLS11\n",
       "{file}:4: tls_server_config.min_version: TLS11 is refused: TLS 1.0 and 1.1 are deprecated, "
       "Debian's OpenSSL 3 refuses them at its default security level, and corvane offers TLS12 "
       "and TLS13 only"},
      {"TLS10 as the highest", serverFiles + "  max_version: TLS10\n",
       "{file}:4: tls_server_config.max_version: TLS10 is refused: TLS 1.0 and 1.1 are deprecated, "
       "Debian's OpenSSL 3 refuses them at its default security level, and corvane offers TLS12 "
       "and TLS13 only"},
      {"an unknown version", serverFiles + "  min_version: tls13\n",
       "{file}:4: tls_server_config.min_version: \"tls13\" is not TLS12 or TLS13"},
      {"min above max", serverFiles + "  max_version: TLS12\n  min_version: TLS13\n",
       "{file}:5: tls_server_config.min_version: TLS13 is above max_version TLS12"},
      {"an unknown curve", serverFiles + "  curve_preferences:\n    - X25519\n    - X448\n",
       "{file}:6: tls_server_config.curve_preferences[1]: \"X448\" is not CurveP256, CurveP384, "
       "CurveP521 or X25519"},
      {"OpenSSL's curve name", serverFiles + "  curve_preferences: [P-256]\n",
       "{file}:4: tls_server_config.curve_preferences[0]: \"P-256\" is not CurveP256, CurveP384, "
       "CurveP521 or X25519"},

      {"a header corvane does not set",
       "http_server_config:\n  headers:\n    X-Frame-Options: deny\n\n    Server: corvane\n",
       "{file}:5: http_server_config.headers.Server: not a header corvane sets"},
      {"a header name that needs quoting", "http_server_config:\n  headers:\n    \"X-A: b\": c\n",
       "{file}:3: http_server_config.headers.\"X-A: b\": not a header corvane sets"},
      {"a header given twice",
       "http_server_config:\n  headers:\n    X-Frame-Options: deny\n    x-frame-options: deny\n",
       "{file}:4: http_server_config.headers.x-frame-options: X-Frame-Options is given twice"},
      {"a header value with a line end",
       "http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"\n",
       "{file}:3: http_server_config.headers.X-XSS-Protection: the value \"1\\r\\nSet-Cookie: "
       "a=b\" holds a control character"},
      {"a frame option", "http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
       "{file}:3: http_server_config.headers.X-Frame-Options: \"allow-from x\" is not deny or "
       "sameorigin"},
      {"a content type option", "http_server_config:\n  headers:\n    X-Content-Type-Options: \n",
       "{file}:3: http_server_config.headers.X-Content-Type-Options: \"\" is not nosniff"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<WebConfig> got = Load(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), Expand(c.failure, Dir(), File()));
  }
}

TEST_F(WebConfigTest, AMissingFileKeepsItsSystemError) {
  const util::Result<WebConfig> web = LoadWebConfig(Dir() + "/none.yml");
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().Text(),
            Dir() + "/none.yml: open " + Dir() + "/none.yml: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(web.error()));

  const util::Result<WebConfig> cert =
      Load("tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n");
  ASSERT_FALSE(cert);
  EXPECT_TRUE(util::IsNotExist(cert.error()));
}

// The texts that the server judges keep where they came from, so that its
// failures name the key, the line and the file; users are returned as
// written, whatever they hold.
TEST_F(WebConfigTest, PemTextsAndUsersKeepWhereTheyCameFrom) {
  const std::string key = Pem("server.key");
  const util::Result<WebConfig> got =
      Load("tls_server_config:\n  cert_file: server.crt\n  key: " + Block(key, 4) +
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
           "basic_auth_users:\n  bob: " +
           kHash + "\n  \"a:b\": secret\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->tls);
  // The lines after the inline key's.
  const auto line = [&](int after) {
    return std::to_string(3 + std::count(key.begin(), key.end(), '\n') + after);
  };
  const util::PemOrigins& o = got->tls->origins;
  EXPECT_EQ(o.cert, File() + ":2: tls_server_config.cert_file: " + Dir() + "/server.crt");
  EXPECT_EQ(o.key, File() + ":3: tls_server_config.key");
  EXPECT_EQ(o.clientCa,
            File() + ":" + line(2) + ": tls_server_config.client_ca_file: " + Dir() + "/ca.crt");
  EXPECT_EQ(got->users, (std::map<std::string, std::string>{{"a:b", "secret"}, {"bob", kHash}}));
  EXPECT_EQ(got->userOrigins, (std::vector<std::pair<std::string, std::string>>{
                                  {"bob", File() + ":" + line(4) + ": basic_auth_users.bob"},
                                  {"a:b", File() + ":" + line(5) + ": basic_auth_users.\"a:b\""}}));
}

// What a failure lies in, and the files a reading names to be watched; every
// file goes through the reader given, the configuration file first.
TEST_F(WebConfigTest, AFailureSaysWhatItLiesIn) {
  using config::WebConfigFault;
  const std::string crt = Dir() + "/server.crt";
  const std::string key = Dir() + "/server.key";
  const struct {
    std::string name;
    std::string yaml;  // none: the file is missing
    WebConfigFault fault;
    std::vector<std::string> files;  // to watch, after File()
    std::vector<std::string> read;   // after File()
  } cases[] = {
      {"missing", "", WebConfigFault::kRead, {}, {}},
      {"not YAML", "tls_server_config: [\n", WebConfigFault::kParse, {}, {}},
      {"an unknown key", "colour: blue\n", WebConfigFault::kInvalid, {}, {}},
      {"a missing key file",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n",
       WebConfigFault::kTlsFile,
       {crt, Dir() + "/none.key"},
       {crt, Dir() + "/none.key"}},
      {"a missing certificate file",
       "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
       WebConfigFault::kTlsFile,
       {Dir() + "/none.crt", key},
       {Dir() + "/none.crt"}},
      {"a bad version",
       std::string(kServerFiles) + "  min_version: TLS11\n",
       WebConfigFault::kInvalid,
       {crt, key},
       {crt, key}},
      {"a bad header",
       std::string(kServerFiles) + "http_server_config:\n  headers:\n    A: b\n",
       WebConfigFault::kInvalid,
       {crt, key},
       {crt, key}},
      // Cipher suite names are kept as given: the server checks them.
      {"good",
       std::string(kServerFiles) + "  client_auth_type: RequestClientCert\n"
                                   "  client_ca_file: ca.crt\n"
                                   "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       WebConfigFault::kNone,
       {crt, key, Dir() + "/ca.crt"},
       {crt, key, Dir() + "/ca.crt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    if (!c.yaml.empty()) test::WriteFile(File(), c.yaml);
    std::vector<std::string> read;
    const config::WebConfigReading got =
        config::ReadWebConfig(File(), [&read](const std::string& path) {
          read.push_back(path);
          return config::ReadConfigFile(path);
        });
    EXPECT_EQ(got.config.has_value(), c.fault == WebConfigFault::kNone);
    EXPECT_EQ(got.fault, c.fault);
    std::vector<std::string> files = c.files;
    if (!files.empty()) files.insert(files.begin(), File());
    EXPECT_EQ(got.files, files);
    std::vector<std::string> wantRead = c.read;
    wantRead.insert(wantRead.begin(), File());
    EXPECT_EQ(read, wantRead);
  }
}

// A key, a hash or a whole key file given where a name or a mapping belongs
// is never quoted back.
TEST_F(WebConfigTest, SecretsNeverReachAFailure) {
  const std::string key = Pem("server.key");
  // Past the header of the key's encoding: the secret part.
  const std::string body = key.substr(key.find('\n') + 41, 20);
  const struct {
    std::string name;
    std::string yaml;
  } cases[] = {
      {"a key file as the web configuration", key},
      {"a key as the section", "tls_server_config: " + Block(key, 2)},
      {"a key as the users", "basic_auth_users: " + Block(key, 2)},
      {"a hash as the users", std::string("basic_auth_users: ") + kHash + "\n"},
      {"a key where a switch belongs", "http_server_config:\n  http2: " + Block(key, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<WebConfig> got = Load(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().find(body), std::string::npos) << got.error().Text();
    EXPECT_EQ(got.error().Text().find(kHash + 7), std::string::npos) << got.error().Text();
  }
}

TEST_F(WebConfigTest, RelativePathsResolveAgainstTheFilesDirectory) {
  fs::create_directories(Dir() + "/conf/sub");
  const std::string yaml = "tls_server_config:\n  cert_file: ../server.crt\n  key_file: " + Dir() +
                           "/server.key\n  client_auth_type: RequireAndVerifyClientCert\n"
                           "  client_ca_file: sub/../../ca.crt\n";
  test::WriteFile(Dir() + "/conf/web.yml", yaml);

  util::Result<WebConfig> absolute = LoadWebConfig(Dir() + "/conf/web.yml");
  ASSERT_TRUE(absolute) << absolute.error().Text();
  EXPECT_EQ(absolute->files,
            (std::vector<std::string>{Dir() + "/conf/web.yml", Dir() + "/conf/../server.crt",
                                      Dir() + "/server.key", Dir() + "/conf/sub/../../ca.crt"}));
  ASSERT_TRUE(absolute->tls);
  EXPECT_EQ(absolute->tls->clientCaPem, Pem("ca.crt"));

  // A relative path to the file: the paths in it stay relative too.
  const fs::path before = fs::current_path();
  fs::current_path(Dir());
  util::Result<WebConfig> relative = LoadWebConfig("conf/web.yml");
  test::WriteFile("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n");
  util::Result<WebConfig> beside = LoadWebConfig("web.yml");
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().Text();
  EXPECT_EQ(relative->files,
            (std::vector<std::string>{"conf/web.yml", "conf/../server.crt", Dir() + "/server.key",
                                      "conf/sub/../../ca.crt"}));
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().Text(),
            "web.yml:3: tls_server_config.key_file: open none.key: no such file or directory");
}

}  // namespace
}  // namespace corvane
