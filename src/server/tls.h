// NewTlsContext: the OpenSSL context of the HTTPS server, built from the web
// configuration's TLS settings, and the one judge of their certificates and
// keys.
//
// The PEM texts are decoded once, here: the certificate chain (leaf first;
// other PEM blocks between the certificates are passed over), the private
// key, which must not be encrypted and must belong to the leaf, and the
// client CA's certificates. A failure in a text begins with the text's
// origin (util::PemOrigins), so that it reads like the configuration reader's
// own failures, and never holds anything of a key.
//
// TLS 1.2 and 1.3 only, between the settings' minimum and maximum; TLS 1.2 cipher
// suites by their IANA names and the curves by OpenSSL's group names; the
// client certificate asked for, required and verified as the client auth
// type says, and, when names are allowed, a verified client certificate must
// carry one of them exactly (DNS, e-mail, IP or URI). Compression and
// renegotiation are off.
//
// The context holds the verification callback that every session made from
// it uses, so a session keeps its context alive for as long as it lives.
//
// Thread-safety: NewTlsContext may run on any thread (it leaves that thread's
// OpenSSL error queue empty); a built context is shared by the sessions and
// not changed.
#ifndef CORVANE_SERVER_TLS_H_
#define CORVANE_SERVER_TLS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/beast_ssl.h"
#include "util/result.h"
#include "util/tls_settings.h"

namespace corvane::server {

// What a TLS context could not be built for.
enum class TlsFault {
  kNone,
  // A certificate, key or client CA text holds nothing that decodes as one,
  // or the key is encrypted: "<origin>: no PEM certificate found".
  kUndecodable,
  // "<origin of the key>: the private key does not belong to the certificate".
  kKeyMismatch,
  // OpenSSL refuses a setting, or a certificate or key that decoded, naming
  // the setting: "cipher_suites: unknown cipher suite \"X\"",
  // "curve_preferences: ...", "certificate: ...", "private key: ...",
  // "client CA: ...".
  kRefused,
};

// NewTlsContext's outcome: the context, or the failure and what it lies in.
struct TlsContextOutcome {
  util::Result<std::shared_ptr<asio::ssl::context>> context = util::Error("not built");
  TlsFault fault = TlsFault::kNone;  // what a failure of `context` lies in
};

TlsContextOutcome NewTlsContext(const util::TlsSettings& settings);

// The OpenSSL name of a TLS 1.2 cipher suite given by its IANA name, "" for
// a TLS 1.3 suite (those are OpenSSL's own and not configured), or the
// failure for a name OpenSSL does not know.
util::Result<std::string> OpenSslCipherName(std::string_view iana);

// The subject alternative names of a certificate in the forms a
// configuration names them: DNS names and e-mail addresses and URIs as they
// are, IP addresses as text ("192.0.2.1", "2001:db8::1").
std::vector<std::string> SubjectAltNames(X509* certificate);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_TLS_H_
