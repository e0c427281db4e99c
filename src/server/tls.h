// NewTlsContext: the OpenSSL context of the HTTPS server, built from the web
// configuration's TLS settings.
//
// TLS 1.2 and 1.3 only, between the settings' minimum and maximum; the
// certificate chain and key from PEM texts, checked to match; TLS 1.2 cipher
// suites by their IANA names and the curves by OpenSSL's group names; the
// client certificate asked for, required and verified as the client auth
// type says, and, when names are allowed, a verified client certificate must
// carry one of them exactly (DNS, e-mail, IP or URI). Compression and
// renegotiation are off.
//
// The context holds the verification callback that every session made from
// it uses, so a session keeps its context alive for as long as it lives.
//
// Thread-safety: a built context is shared by the sessions and not changed.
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

// Fails with what is wrong, naming the setting: "certificate: ...",
// "private key: ...", "certificate and private key do not match",
// "client CA: ...", "cipher_suites: unknown cipher suite \"X\"",
// "curve_preferences: ...". No secret is ever part of a failure.
util::Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const util::TlsSettings& settings);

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
