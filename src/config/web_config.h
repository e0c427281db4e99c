// The web configuration file (`--web.config.file`): TLS for the listener,
// a few response headers and basic-auth users, in the YAML form that the
// ecosystem's exporters share and `promtool check web-config` checks.
//
// ReadWebConfig reads the file and every certificate and key file it names,
// and returns what they say: the TLS settings with the PEM texts, the
// headers, the users with their hashes. It checks what the file alone
// decides: every key is strict (an unknown or repeated key is an error), and
// every value is one the key takes. What the texts hold is judged where they
// are used, once: whether a PEM text holds a certificate or a key that
// belongs to it (server/tls.h), and whether a user can log in with Basic
// authentication at all (server/basic_auth.h). `origins` say where each of
// those texts came from, so that a failure found there reads like one found
// here: one error that begins with the file's path and names the key
// ("/etc/web.yml:3: tls_server_config.min_version: ..."). Private keys and
// password hashes never appear in an error text.
//
// Thread-safety: ReadWebConfig is a pure function of the files it reads.
#ifndef CORVANE_CONFIG_WEB_CONFIG_H_
#define CORVANE_CONFIG_WEB_CONFIG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/yaml_decode.h"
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
  // User -> password hash, as written.
  std::map<std::string, std::string> users;
  // User -> where a failure of the user's entry begins
  // ("/etc/web.yml:7: basic_auth_users.alice"), in the file's order.
  std::vector<std::pair<std::string, std::string>> userOrigins;
  // Every file read: the web configuration file first, then the certificate,
  // key and client CA files named in it.
  std::vector<std::string> files;
};

// What a failure of ReadWebConfig lies in.
enum class WebConfigFault {
  kNone,
  kRead,     // the configuration file cannot be read
  kParse,    // it is not YAML
  kInvalid,  // a key or value in it is wrong
  kTlsFile,  // a certificate, key or client CA file that it names cannot be read
};

// Reads one file whole: the configuration file first, then each PEM file it
// names, in the order they are named. ReadConfigFile unless a caller (the
// watcher, to note each file's state before it is read) gives its own.
using FileReader = std::function<ConfigFileText(const std::string& path)>;

struct WebConfigReading {
  util::Result<WebConfig> config = util::Error("not read");
  WebConfigFault fault = WebConfigFault::kNone;  // what a failure of `config` lies in
  // The files to watch for a change: the configuration file first, then
  // those it names, whether they could be read or not; empty when the file
  // could not be decoded as far as the names.
  std::vector<std::string> files;
};

// Reads and checks the file; relative paths in it resolve against its directory.
WebConfigReading ReadWebConfig(const std::string& path, const FileReader& read = ReadConfigFile);

// ReadWebConfig's configuration alone.
util::Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_WEB_CONFIG_H_
