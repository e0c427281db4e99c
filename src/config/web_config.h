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
#include "util/tls_settings.h"

namespace corvane::config {

// The TLS part lives below both the reader and the server that uses it.
using ClientAuth = util::ClientAuth;
using TlsVersion = util::TlsVersion;
using TlsSettings = util::TlsSettings;

struct WebConfig {
  std::optional<TlsSettings> tls;  // set when tls_server_config has any entry
  bool http2 = true;               // accepted; corvane speaks HTTP/1.1 only
  // In the file's order, canonical names.
  std::vector<std::pair<std::string, std::string>> headers;
  // User -> bcrypt hash, each checked with crypt_checksalt.
  std::map<std::string, std::string> users;
  // Every file read: the web configuration file first, then the certificate,
  // key and client CA files named in it.
  std::vector<std::string> files;
};

// Reads and checks the file; relative paths in it resolve against its directory.
util::Result<WebConfig> LoadWebConfig(const std::string& path);

// LoadWebConfig's outcome with what a reload needs besides: whether the
// failure lay in the TLS files alone (a certificate, key or client CA that
// cannot be read or decoded, or a key that does not belong to the
// certificate, while the configuration file itself is valid), and the files
// to watch for a change.
struct WebConfigReading {
  util::Result<WebConfig> config = util::Error("not read");
  bool tlsFilesFailed = false;
  std::vector<std::string> files;  // the configuration file first, when known
};
WebConfigReading ReadWebConfig(const std::string& path);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_WEB_CONFIG_H_
