/*
 * Turns PEM texts and TLS settings into a server context for OpenSSL. NewTlsContext decodes the
 * certificate chain and the key, checks that they belong together, decodes the client CAs, and
 * only then has ContextOf apply versions, options, credentials, ciphers, curves and client
 * verification. The first failure ends the work, and its TlsFault tells undecodable input, a
 * mismatched key and a refusal by OpenSSL apart. OpenSSL reports through an error queue per
 * thread, so the helpers clear it around their calls to keep stale entries out of their reasons.
 */
#include "server/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>

namespace corvane::server {
namespace {

namespace ssl = asio::ssl;

// OpenSSL's reason for the last failure, without its queue of codes.
std::string OpenSslReason() {
  // Takes the oldest entry of the queue and drops the rest, so an entry left over from earlier
  // work would be reported instead of the real cause. That is why UseCredentials clears the queue
  // before its first call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// These deleters let unique_ptr own OpenSSL objects, so the early returns below also free whatever
// was decoded up to then.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Leaves the thread's OpenSSL error queue empty on every return.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ~ErrorQueueGuard() { ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// The BIO reads the text in place without copying it, so the text must outlive the BIO. OpenSSL
// takes the length as an int and treats a negative one as "measure up to the NUL", so a text
// beyond INT_MAX is refused with null rather than cast.
BioPtr MemoryBio(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keeps OpenSSL from asking a terminal for the password of an encrypted key.
int NoPassword(char*, int, int, void*) { return 0; }

// A failure in a PEM text: after its origin, or its own name without one.
util::Error PemFailure(const std::string& origin, std::string_view name, std::string_view problem) {
  // With origin "a.pem" this gives "a.pem: cannot be read"; with an empty origin and the name
  // "certificate", "certificate: cannot be read".
  return util::Error(fmt::format("{}: {}", origin.empty() ? name : origin, problem));
}

// The certificates of a PEM text, in their order; other PEM blocks between
// them are passed over.
util::Result<std::vector<X509Ptr>> Certificates(const std::string& pem, const std::string& origin,
                                                std::string_view name) {
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  if (!bio) return PemFailure(origin, name, "cannot be read");
  std::vector<X509Ptr> certificates;
  // A null result ends the loop both at the end of the text and at a block that cannot be decoded;
  // the error queue tells the two apart below.
  while (X509Ptr c{PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)}) {
    certificates.push_back(std::move(c));
  }
  if (certificates.empty()) return PemFailure(origin, name, "no PEM certificate found");
  // Running out of blocks is reported as "no start line". Another last error means that a
  // certificate began but did not decode; without this check a chain damaged at its second block
  // would pass as a chain of one.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return PemFailure(origin, name, "a PEM certificate in it cannot be decoded");
  }
  ERR_clear_error();
  return certificates;
}

// The private key of a PEM text. Nothing of the key's text goes into a failure.
util::Result<PkeyPtr> PrivateKey(const std::string& pem, const std::string& origin) {
  constexpr std::string_view kName = "private key";
  ERR_clear_error();
  BioPtr bio = MemoryBio(pem);
  if (!bio) return PemFailure(origin, kName, "cannot be read");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!key) {
    // Searched only after decoding has failed, so it chooses the message and never rejects a
    // usable key. The word stands in the header lines of encrypted PEM keys, in the older and the
    // PKCS#8 form alike.
    if (pem.find("ENCRYPTED") != std::string::npos) {
      return PemFailure(origin, kName,
                        "the private key is encrypted; corvane takes an unencrypted key");
    }
    return PemFailure(origin, kName, "no PEM private key found");
  }
  ERR_clear_error();
  return key;
}

// What the settings' PEM texts hold.
struct Credentials {
  // Never empty once decoded, as Certificates fails on a text without any; UseCredentials relies
  // on this when it takes front().
  std::vector<X509Ptr> chain;  // the leaf first
  PkeyPtr key;
  std::vector<X509Ptr> clientCas;  // empty: none
};

TlsContextOutcome Failed(TlsFault fault, util::Error error) { return {std::move(error), fault}; }

// Anything but kTls13 maps to TLS 1.2, so no older version can be set through here.
int ProtocolVersion(util::TlsVersion v) {
  return v == util::TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

// Every cipher OpenSSL knows, TLS 1.3 ones included.
STACK_OF(SSL_CIPHER) * AllCiphers(SSL_CTX* scratch) {
  // Overwrites the cipher list of the context it is given, so that must be a throwaway one. ALL
  // leaves out the suites without encryption and COMPLEMENTOFALL adds them. The returned stack
  // belongs to the context: it must not be freed, nor used after the context is gone.
  SSL_CTX_set_cipher_list(scratch, "ALL:COMPLEMENTOFALL");
  return SSL_CTX_get_ciphers(scratch);
}

// Translates the names and joins them with colons in the given order.
// TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes ECDHE-RSA-AES128-GCM-SHA256, while
// TLS_AES_128_GCM_SHA256, a TLS 1.3 suite, yields an empty name and is skipped. One unknown name
// fails the whole setting.
util::Result<void> SetCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& suites) {
  if (suites.empty()) return {};
  std::string list;
  for (const std::string& iana : suites) {
    const util::Result<std::string> name = OpenSslCipherName(iana);
    if (!name) return name.error();
    if (name->empty()) continue;  // TLS 1.3: not configured here
    if (!list.empty()) list += ':';
    list += *name;
  }
  // Reached with an empty list when every name was a TLS 1.3 suite; the context then keeps its
  // default ciphers for TLS 1.2.
  if (list.empty()) return {};
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    return util::Error(fmt::format("cipher_suites: {}", OpenSslReason()));
  }
  return {};
}

// The leaf goes in first because added chain certificates attach to the context's current
// certificate. OpenSSL takes references of its own, so the caller may free the credentials
// afterwards.
util::Result<void> UseCredentials(SSL_CTX* ctx, const Credentials& c) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, c.chain.front().get()) != 1) {
    return util::Error("certificate: " + OpenSslReason());
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < c.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, c.chain[i].get()) != 1) {
      return util::Error("certificate: " + OpenSslReason());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1) {
    return util::Error("private key: " + OpenSslReason());
  }
  // The store belongs to the context and is not freed here. The client CAs in it are what client
  // certificates are verified against.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& ca : c.clientCas) {
    if (store == nullptr || X509_STORE_add_cert(store, ca.get()) != 1) {
      return util::Error("client CA: " + OpenSslReason());
    }
  }
  return {};
}

// Splits each policy in two: mode is what OpenSSL asks of the client, and verify is whether the
// callback respects the outcome of the chain check. With kRequireAnyClientCert a client without a
// certificate fails the handshake, but a self-signed one passes. The callback holds its own copy
// of the allowed names, so it does not depend on the settings living on.
void SetClientVerification(ssl::context& context, const util::TlsSettings& settings) {
  using util::ClientAuth;
  SSL_CTX* ctx = context.native_handle();
  int mode = SSL_VERIFY_NONE;
  bool verify = false;
  switch (settings.clientAuth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      verify = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify = true;
      break;
  }
  if (mode == SSL_VERIFY_NONE) return;
  // Sessions resumed under a verifying context need an id of the context.
  static constexpr std::array<unsigned char, 7> kSessionContext = {'c', 'o', 'r', 'v',
                                                                   'a', 'n', 'e'};
  SSL_CTX_set_session_id_context(ctx, kSessionContext.data(), kSessionContext.size());
  context.set_verify_mode(mode);
  // A certificate asked for but not verified is taken as it is; a verified
  // one must also carry an allowed name when names are given.
  context.set_verify_callback([verify, allowed = settings.clientAllowedSans](
                                  bool preverified, ssl::verify_context& v) -> bool {
    // Returning true overrides OpenSSL's own verdict on the certificate at hand.
    if (!verify) return true;
    if (!preverified) return false;
    X509_STORE_CTX* store = v.native_handle();
    // The callback runs for the certificates of the chain down to the leaf at depth 0, and the
    // names concern the leaf alone. In a chain of three, depths 2 and 1 pass here once
    // preverified, and the names are compared at depth 0.
    if (allowed.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return true;
    for (const std::string& name : SubjectAltNames(X509_STORE_CTX_get_current_cert(store))) {
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return true;
    }
    // The chain itself verified, so without an error set here the rejected handshake would carry
    // no matching reason.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return false;
  });
}

// The context of decoded credentials; fails only where OpenSSL refuses.
util::Result<std::shared_ptr<ssl::context>> ContextOf(const util::TlsSettings& settings,
                                                      const Credentials& credentials) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, ProtocolVersion(settings.minVersion));
  SSL_CTX_set_max_proto_version(ctx, ProtocolVersion(settings.maxVersion));
  // Compression can reveal secrets through record lengths, and renegotiation lets a client demand
  // new handshakes on an open connection.
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (settings.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  // A connection that waits (mid-handshake, or idle between requests) keeps
  // no record buffers: they are 34 KiB and more each.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (auto r = UseCredentials(ctx, credentials); !r) return r.error();
  if (auto r = SetCipherSuites(ctx, settings.cipherSuites); !r) return r.error();
  if (!settings.curves.empty()) {
    std::string groups;
    // {"X25519", "P-256"} becomes "X25519:P-256", which replaces the default groups.
    for (const std::string& c : settings.curves) groups += (groups.empty() ? "" : ":") + c;
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return util::Error(fmt::format("curve_preferences: {}", OpenSslReason()));
    }
  }
  SetClientVerification(*context, settings);
  return context;
}

}  // namespace

// Searches the ciphers of a temporary context for the standard name. There are three outcomes: the
// OpenSSL name, an empty string for a TLS 1.3 suite, which a cipher list cannot select, and an
// error for an unknown name. Callers must tell the empty string from a failure.
util::Result<std::string> OpenSslCipherName(std::string_view iana) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> scratch(SSL_CTX_new(TLS_method()),
                                                                  SSL_CTX_free);
  if (scratch == nullptr) return util::Error("cipher_suites: " + OpenSslReason());
  STACK_OF(SSL_CIPHER)* all = AllCiphers(scratch.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    const char* standard = SSL_CIPHER_standard_name(c);
    if (standard == nullptr || iana != standard) continue;
    if (std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3") return std::string();
    return std::string(SSL_CIPHER_get_name(c));
  }
  return util::Error(fmt::format("cipher_suites: unknown cipher suite \"{}\"", iana));
}

std::vector<std::string> SubjectAltNames(X509* certificate) {
  std::vector<std::string> names;
  if (certificate == nullptr) return names;
  // Returns a decoded copy that this function owns, or null when the certificate has no such
  // extension or it does not decode; both read as no names.
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(general, i);
    switch (g->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        // DNS, e-mail and URI names share this member of the union. The explicit length keeps an
        // embedded NUL in the string, so a name that merely starts like an allowed one does not
        // compare equal to it.
        const ASN1_IA5STRING* s = g->d.ia5;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = g->d.iPAddress;
        const int length = ASN1_STRING_length(ip);
        char text[INET6_ADDRSTRLEN] = {};
        const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
        if (family != AF_UNSPEC &&
            inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
          names.emplace_back(text);
        }
        break;
      }
      default:
        break;
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

TlsContextOutcome NewTlsContext(const util::TlsSettings& settings) {
  // Declared first so that it is destroyed last, after the other locals have been freed.
  const ErrorQueueGuard clear;
  auto chain = Certificates(settings.certPem, settings.origins.cert, "certificate");
  if (!chain) return Failed(TlsFault::kUndecodable, chain.error());
  auto key = PrivateKey(settings.keyPem, settings.origins.key);
  if (!key) return Failed(TlsFault::kUndecodable, key.error());
  // Compares the key with the leaf only. Checking before the context is built lets a mismatch be
  // reported as kKeyMismatch under the key's origin instead of as a refusal by OpenSSL.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    return Failed(TlsFault::kKeyMismatch,
                  PemFailure(settings.origins.key, "private key",
                             "the private key does not belong to the certificate"));
  }
  // Empties chain and key, so the check above has to come first.
  Credentials credentials{std::move(*chain), std::move(*key), {}};
  if (!settings.clientCaPem.empty()) {
    auto cas = Certificates(settings.clientCaPem, settings.origins.clientCa, "client CA");
    if (!cas) return Failed(TlsFault::kUndecodable, cas.error());
    credentials.clientCas = std::move(*cas);
  }
  util::Result<std::shared_ptr<ssl::context>> context = ContextOf(settings, credentials);
  if (!context) return Failed(TlsFault::kRefused, context.error());
  return {std::move(*context)};
}

}  // namespace corvane::server
