// The web configuration file (`--web.config.file`): TLS for the listener,
// a few response headers and basic-auth users, in the YAML form that the
// ecosystem's exporters share and `promtool check web-config` checks.
//
// LoadWebConfig reads the file, reads every certificate and key file it
// names, and checks everything before the server starts: a failure is one
// error that begins with the file's path and names the key
// ("/etc/web.yml:3: tls_server_config.min_version: ..."). Every key is
// strict: an unknown or repeated key is an error. Private keys and password
// hashes never appear in an error text.
//
// Thread-safety: LoadWebConfig is a pure function of the files it reads.
#ifndef CORVANE_CONFIG_WEB_CONFIG_H_
#define CORVANE_CONFIG_WEB_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvane::config {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert
};
enum class TlsVersion { kTls12, kTls13 };

// The TLS part, with every file already read: PEM texts, never paths.
struct TlsSettings {
  std::string certPem;  // the server certificate chain
  std::string keyPem;   // the private key: a secret, never logged or put in an error text
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  std::string clientCaPem;  // empty: none
  std::vector<std::string> clientAllowedSans;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  // IANA names as given (the server maps them to OpenSSL's); empty: OpenSSL's defaults.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  std::vector<std::string> curves;  // OpenSSL group names: "P-256", "P-384", "P-521", "X25519"
};

struct WebConfig {
  std::optional<TlsSettings> tls;  // set when tls_server_config has any entry
  bool http2 = true;               // accepted; corvane speaks HTTP/1.1 only
  // In the file's order, canonical names.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string>
      users;  // user -> bcrypt hash, each checked with crypt_checksalt
  // Every file read: the web configuration file first, then the certificate,
  // key and client CA files named in it.
  std::vector<std::string> files;
};

// Reads and checks the file; relative paths in it resolve against its directory.
util::Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_WEB_CONFIG_H_
