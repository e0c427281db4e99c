// TlsSettings: the TLS part of the web configuration as plain data, with every
// file already read (PEM texts, never paths). The configuration reader fills
// it with what the file says, without judging the PEM texts; the HTTP server
// decodes and judges them once, as it builds its TLS context from it. It lives
// here, below both, so that neither needs the other.
//
// Thread-safety: a value type.
#ifndef CORVANE_UTIL_TLS_SETTINGS_H_
#define CORVANE_UTIL_TLS_SETTINGS_H_

#include <string>
#include <vector>

namespace corvane::util {

// Whether and how a client's certificate is asked for and checked.
enum class ClientAuth {
  kNoClientCert,                // not asked for
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required; verified when given
  kRequireAndVerifyClientCert,  // required and verified
};

enum class TlsVersion { kTls12, kTls13 };

// Where each PEM text came from, as the first part of a failure found in it:
// the web configuration's key and, for a file, the file read
// ("web.yml:3: tls_server_config.key_file: server.key"), or the key alone
// for an inline text. Empty: the text's own name ("private key").
struct PemOrigins {
  std::string cert;
  std::string key;
  std::string clientCa;
};

struct TlsSettings {
  std::string certPem;  // the server certificate chain
  std::string keyPem;   // the private key: a secret, never logged or put in an error text
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  std::string clientCaPem;  // empty: none
  PemOrigins origins;
  // When set, a verified client certificate must carry one of these DNS,
  // e-mail, IP or URI names exactly.
  std::vector<std::string> clientAllowedSans;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  // IANA names of TLS 1.2 suites; empty: OpenSSL's defaults.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  // OpenSSL group names ("P-256", "P-384", "P-521", "X25519"); empty: OpenSSL's defaults.
  std::vector<std::string> curves;
};

}  // namespace corvane::util

#endif  // CORVANE_UTIL_TLS_SETTINGS_H_
