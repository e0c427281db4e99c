/*
 * Turns a web configuration file into checked listener settings, or into one error that carries
 * the path and, where known, the line and key. ReadWebConfig drives it: the YAML is decoded into
 * plain key structs, then the TLS section, the headers and the users are checked in that order,
 * and the first failure ends the reading. A Place built from the decoder's line map goes to these
 * checks so that they word their errors alike. LoadTls also reports the files named and whether a
 * failure lay in them, for callers that reload.
 */
#include "config/web_config.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/yaml_decode.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::config {
namespace {

constexpr std::string_view kTls = "tls_server_config";
// Must match the nested keys spelled out in Fields: the decoder records lines under that path, and
// if the two drift apart, errors about headers lose their line.
constexpr std::string_view kHeaders = "http_server_config.headers";
constexpr std::string_view kUsers = "basic_auth_users";

// The keys as written, before they are checked.
struct TlsKeys {
  std::string certFile, keyFile, cert, key, clientCaFile, clientCa;
  std::string clientAuthType, minVersion, maxVersion;
  YamlField::TextList clientAllowedSans, cipherSuites, curvePreferences;
  bool preferServerCipherSuites = true;
};

// The defaults hold when a key is absent, since the decoder writes a target only when its key is
// present. A key written with a null value sets a flag to false instead.
struct FileKeys {
  TlsKeys tls;
  bool http2 = true;
  YamlField::TextMap headers;
  YamlField::TextMap users;
};

// The table holds raw pointers into `k`, so `k` must outlive it and stay in place until decoding
// ends.
std::vector<YamlField> Fields(FileKeys& k) {
  TlsKeys& t = k.tls;
  return {
      {std::string(kTls),
       std::vector<YamlField>{
           {"cert_file", &t.certFile},
           {"key_file", &t.keyFile},
           {"cert", &t.cert},
           {"key", &t.key},
           {"client_ca_file", &t.clientCaFile},
           {"client_ca", &t.clientCa},
           {"client_auth_type", &t.clientAuthType},
           {"client_allowed_sans", &t.clientAllowedSans},
           {"min_version", &t.minVersion},
           {"max_version", &t.maxVersion},
           {"cipher_suites", &t.cipherSuites},
           {"prefer_server_cipher_suites", &t.preferServerCipherSuites},
           {"curve_preferences", &t.curvePreferences},
       }},
      {"http_server_config", std::vector<YamlField>{{"http2", &k.http2}, {"headers", &k.headers}}},
      {std::string(kUsers), &k.users},
  };
}

// Where a failure is: the file, and the lines of its keys.
class Place {
 public:
  Place(std::string path, std::map<std::string, int> lines)
      : path_(std::move(path)), lines_(std::move(lines)) {}

  // "<file>:<line>: <shown>: <problem>", without the line when the key is
  // absent; `key` finds the line, `shown` is how the key is written.
  util::Error At(const std::string& key, std::string_view shown, std::string_view problem,
                 std::error_code cause = {}) const {
    const auto line = lines_.find(key);
    if (line == lines_.end()) return Whole(shown, problem, cause);
    return util::Error(fmt::format("{}:{}: {}: {}", path_, line->second, shown, problem), cause);
  }
  util::Error At(const std::string& key, std::string_view problem,
                 std::error_code cause = {}) const {
    return At(key, key, problem, cause);
  }

  // "<file>: <key>: <problem>", for a problem of a whole section.
  util::Error Whole(std::string_view key, std::string_view problem,
                    std::error_code cause = {}) const {
    return util::Error(fmt::format("{}: {}: {}", path_, key, problem), cause);
  }

  // Whether any key below `section` was written.
  bool HasBelow(std::string_view section) const {
    // The dot keeps a sibling key that merely starts with the section's name from matching. The
    // map is sorted, so the first key not below the prefix is the only candidate to test.
    const std::string prefix = std::string(section) + ".";
    const auto next = lines_.lower_bound(prefix);
    return next != lines_.end() && next->first.starts_with(prefix);
  }

 private:
  std::string path_;
  std::map<std::string, int> lines_;
};

// A map entry's key as shown: plain names as they are, others quoted.
std::string EntryKey(std::string_view section, const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@' || c == '+';
  });
  return fmt::format("{}.{}", section, plain ? name : util::Quote(name));
}

util::Error FromProblem(const std::string& path, const YamlProblem& p) {
  std::string_view key = p.path;
  if (key.ends_with('.')) key.remove_suffix(1);  // a section's key that is not a scalar
  if (key.empty()) {
    return util::Error(p.line == 0 ? fmt::format("{}: {}", path, p.text)
                                   : fmt::format("{}:{}: {}", path, p.line, p.text));
  }
  return util::Error(fmt::format("{}:{}: {}: {}", path, p.line, key, p.text));
}

// --- TLS -------------------------------------------------------------------

// A PEM text from a file or inline: which keys, and what they hold.
struct PemKeys {
  std::string_view fileKey;  // "cert_file"
  const std::string& file;
  std::string_view inlineKey;  // "cert"
  const std::string& text;
};

struct Pem {
  std::string key;   // the key that gave it: "tls_server_config.cert_file"
  std::string from;  // the file read, or "" for inline text
  std::string text;
};

std::string TlsKey(std::string_view key) { return fmt::format("{}.{}", kTls, key); }

// The PEM text that the keys give, or none; `dir` resolves a relative file.
util::Result<std::optional<Pem>> ReadPem(const Place& place, const PemKeys& keys,
                                         const std::filesystem::path& dir) {
  // An empty value counts as not given, the same as an absent key. Inline text is taken without
  // touching the disk, and if neither key is given the result is an empty optional, leaving it to
  // LoadTls to decide whether that is an error.
  if (!keys.file.empty() && !keys.text.empty()) {
    return place.At(TlsKey(keys.inlineKey),
                    fmt::format("give {} or {}, not both", keys.fileKey, keys.inlineKey));
  }
  if (!keys.text.empty()) return Pem{TlsKey(keys.inlineKey), "", keys.text};
  if (keys.file.empty()) return std::optional<Pem>();
  // Joining with an absolute path yields that path alone. With the directory "/etc/corvane",
  // "web.crt" becomes "/etc/corvane/web.crt", while "/srv/web.crt" stays as written.
  const std::string from = (dir / keys.file).string();
  const std::string key = TlsKey(keys.fileKey);
  ConfigFileText read = ReadConfigFile(from);
  if (!read.text) return place.At(key, read.text.error().Text(), read.text.error().Cause());
  return Pem{key, from, std::move(*read.text)};
}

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

// Gives null for a text longer than INT_MAX, whose size would not survive the cast to the int that
// OpenSSL takes. The BIO reads `text` in place without copying it, so the string must outlive the
// BIO.
BioPtr MemoryBio(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keeps OpenSSL from asking a terminal for the password of an encrypted key.
int NoPassword(char*, int, int, void*) { return 0; }

// Reads PEM blocks with the OpenSSL calls the server's TLS context uses, so
// that what passes here loads there; OpenSSL's thread's error queue is left
// empty either way.
class PemReader {
 public:
  explicit PemReader(const Place& place) : place_(place) {}
  // Failed reads leave entries in the thread's error queue, where a later SSL_get_error on the
  // same thread could take them for its own.
  ~PemReader() { ERR_clear_error(); }
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;

  // The certificates of `pem`, the first (the leaf) returned; other PEM
  // blocks between them are passed over.
  util::Result<X509Ptr> Certificates(const Pem& pem) const {
    ERR_clear_error();
    BioPtr bio = MemoryBio(pem.text);
    if (!bio) return Failure(pem, "cannot be read");
    X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!leaf) return Failure(pem, "no PEM certificate found");
    // Each round decodes the next certificate and frees it at once, as only the decoding matters
    // here. Null ends the loop, both at the end of the text and at a broken block.
    while (X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr))) {
    }
    const unsigned long last = ERR_peek_last_error();
    // "No start line" as the last error is the normal finish: no further block was found. Anything
    // else means a block was there but could not be decoded, so a chain with a damaged second
    // certificate fails here although its leaf was fine. This test needs the queue to be cleared
    // at the start.
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
      return Failure(pem, "a PEM certificate in it cannot be decoded");
    }
    ERR_clear_error();
    return leaf;
  }

  // The private key of `pem`, which must belong to `leaf`. Nothing of the
  // key's text goes into a failure.
  util::Result<void> PrivateKeyOf(const Pem& pem, X509* leaf) const {
    ERR_clear_error();
    BioPtr bio = MemoryBio(pem.text);
    if (!bio) return Failure(pem, "cannot be read");
    const PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    if (!key) {
      // Without a password an encrypted key fails to load just as a missing one does. The word
      // stands in the marker of an encrypted PKCS#8 key and in the Proc-Type header of the older
      // form, so finding it tells the two cases apart.
      if (pem.text.find("ENCRYPTED") != std::string::npos) {
        return Failure(pem, "the private key is encrypted; corvane takes an unencrypted key");
      }
      return Failure(pem, "no PEM private key found");
    }
    // The key is compared with the leaf alone, so in a chain the server's own certificate has to
    // come first in the text.
    if (X509_check_private_key(leaf, key.get()) != 1) {
      return Failure(pem, "the private key does not belong to the certificate");
    }
    return {};
  }

 private:
  util::Error Failure(const Pem& pem, std::string_view problem) const {
    if (pem.from.empty()) return place_.At(pem.key, problem);
    return place_.At(pem.key, fmt::format("{}: {}", pem.from, problem));
  }

  const Place& place_;
};

struct ClientAuthName {
  std::string_view name;
  ClientAuth auth;
};
// Two names share one value, so a value cannot be turned back into a unique name. The message in
// ParseClientAuth lists the names by hand and has to follow changes made here.
constexpr std::array<ClientAuthName, 6> kClientAuths = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // the older name
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

util::Result<ClientAuth> ParseClientAuth(const Place& place, const std::string& text) {
  if (text.empty()) return ClientAuth::kNoClientCert;
  for (const ClientAuthName& c : kClientAuths) {
    if (c.name == text) return c.auth;
  }
  return place.At(TlsKey("client_auth_type"),
                  fmt::format("{} is not NoClientCert, RequestClientCert, RequireAnyClientCert, "
                              "VerifyClientCertIfGiven or RequireAndVerifyClientCert",
                              util::Quote(text)));
}

// An empty version keeps the default.
util::Result<TlsVersion> ParseVersion(const Place& place, std::string_view key,
                                      const std::string& text, TlsVersion byDefault) {
  if (text.empty()) return byDefault;
  if (text == "TLS12") return TlsVersion::kTls12;
  if (text == "TLS13") return TlsVersion::kTls13;
  if (text == "TLS10" || text == "TLS11") {
    return place.At(TlsKey(key),
                    fmt::format("{} is refused: TLS 1.0 and 1.1 are deprecated, Debian's OpenSSL 3 "
                                "refuses them at its default security level, and corvane offers "
                                "TLS12 and TLS13 only",
                                text));
  }
  return place.At(TlsKey(key), fmt::format("{} is not TLS12 or TLS13", util::Quote(text)));
}

std::string_view VersionName(TlsVersion v) { return v == TlsVersion::kTls12 ? "TLS12" : "TLS13"; }

// Translates the configured names into OpenSSL's, keeping the order written; an empty list gives
// an empty result. An unknown name is reported under its index, so a bad second item appears as
// "tls_server_config.curve_preferences[1]", the same path under which the decoder recorded its
// line.
util::Result<std::vector<std::string>> ParseCurves(const Place& place,
                                                   const YamlField::TextList& names) {
  struct Curve {
    std::string_view name;
    std::string_view group;  // OpenSSL's name
  };
  constexpr std::array<Curve, 4> kCurves = {{
      {"CurveP256", "P-256"},
      {"CurveP384", "P-384"},
      {"CurveP521", "P-521"},
      {"X25519", "X25519"},
  }};
  std::vector<std::string> groups;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto curve = std::find_if(kCurves.begin(), kCurves.end(),
                                    [&](const Curve& c) { return c.name == names[i]; });
    if (curve == kCurves.end()) {
      return place.At(fmt::format("{}.curve_preferences[{}]", kTls, i),
                      fmt::format("{} is not CurveP256, CurveP384, CurveP521 or X25519",
                                  util::Quote(names[i])));
    }
    groups.emplace_back(curve->group);
  }
  return groups;
}

bool Verifies(ClientAuth a) {
  return a == ClientAuth::kVerifyClientCertIfGiven || a == ClientAuth::kRequireAndVerifyClientCert;
}

// `filesFailed` tells a failure of the certificate, key or client CA files
// (they cannot be read, decoded, or do not match) from one of the
// configuration itself.
util::Result<TlsSettings> LoadTls(const Place& place, const TlsKeys& keys,
                                  const std::filesystem::path& dir, std::vector<std::string>& files,
                                  bool& filesFailed) {
  TlsSettings tls;
  // The names are collected before anything is read, so a reload can watch them all even if the
  // first file fails. They are joined as in ReadPem, so the watched names are the ones read.
  for (const PemKeys& pem :
       {PemKeys{"cert_file", keys.certFile, "cert", keys.cert},
        PemKeys{"key_file", keys.keyFile, "key", keys.key},
        PemKeys{"client_ca_file", keys.clientCaFile, "client_ca", keys.clientCa}}) {
    if (!pem.file.empty()) files.push_back((dir / pem.file).string());
  }
  // The flag is kept current step by step, because an early return hands its present value to the
  // caller: a key file that cannot be read returns with true, a bad min_version with false.
  filesFailed = true;
  const util::Result<std::optional<Pem>> cert =
      ReadPem(place, {"cert_file", keys.certFile, "cert", keys.cert}, dir);
  if (!cert) return cert.error();
  const util::Result<std::optional<Pem>> key =
      ReadPem(place, {"key_file", keys.keyFile, "key", keys.key}, dir);
  if (!key) return key.error();
  filesFailed = false;
  if (!*cert || !*key) {
    return place.Whole(kTls, "a certificate and a private key are both required");
  }
  filesFailed = true;
  const util::Result<std::optional<Pem>> clientCa =
      ReadPem(place, {"client_ca_file", keys.clientCaFile, "client_ca", keys.clientCa}, dir);
  if (!clientCa) return clientCa.error();
  filesFailed = false;

  const util::Result<ClientAuth> auth = ParseClientAuth(place, keys.clientAuthType);
  if (!auth) return auth.error();
  tls.clientAuth = *auth;
  // NoClientCert is also the default, so a client CA written without any client_auth_type ends
  // here too. The error names whichever of the two CA keys was used.
  if (*clientCa && tls.clientAuth == ClientAuth::kNoClientCert) {
    return place.At((*clientCa)->key,
                    "a client CA is given, but client_auth_type NoClientCert asks for no client "
                    "certificate");
  }
  if (!*clientCa && Verifies(tls.clientAuth)) {
    return place.At(TlsKey("client_auth_type"),
                    fmt::format("{} needs a client CA (client_ca_file or client_ca) to verify "
                                "client certificates with",
                                keys.clientAuthType));
  }

  const util::Result<TlsVersion> min =
      ParseVersion(place, "min_version", keys.minVersion, TlsVersion::kTls12);
  if (!min) return min.error();
  const util::Result<TlsVersion> max =
      ParseVersion(place, "max_version", keys.maxVersion, TlsVersion::kTls13);
  if (!max) return max.error();
  // Relies on kTls12 comparing below kTls13. An absent key takes the widest bound, so min_version
  // TLS13 alone gives TLS13 to TLS13 and passes.
  if (*min > *max) {
    // Only TLS13 .. TLS12, both written.
    return place.At(TlsKey("min_version"), fmt::format("{} is above max_version {}",
                                                       VersionName(*min), VersionName(*max)));
  }
  tls.minVersion = *min;
  tls.maxVersion = *max;

  util::Result<std::vector<std::string>> curves = ParseCurves(place, keys.curvePreferences);
  if (!curves) return curves.error();
  tls.curves = std::move(*curves);
  tls.cipherSuites = keys.cipherSuites;
  tls.preferServerCipherSuites = keys.preferServerCipherSuites;
  tls.clientAllowedSans = keys.clientAllowedSans;

  filesFailed = true;
  // Decoding comes after the checks of the other keys, so when both a setting and a certificate
  // are wrong, the setting is reported and the flag stays false.
  const PemReader reader(place);
  const util::Result<X509Ptr> leaf = reader.Certificates(**cert);
  if (!leaf) return leaf.error();
  if (util::Result<void> r = reader.PrivateKeyOf(**key, leaf->get()); !r) return r.error();
  if (*clientCa) {
    if (const util::Result<X509Ptr> ca = reader.Certificates(**clientCa); !ca) return ca.error();
  }
  filesFailed = false;

  // The settings carry the PEM texts and not the paths, so what is handed on is what was just
  // checked, even if the files change afterwards.
  tls.certPem = (*cert)->text;
  tls.keyPem = (*key)->text;
  if (*clientCa) tls.clientCaPem = (*clientCa)->text;
  return tls;
}

// --- Headers and users ------------------------------------------------------

struct AllowedHeader {
  std::string_view name;
  std::array<std::string_view, 2> values;  // any letter case; none listed: any value
};
constexpr std::array<AllowedHeader, 5> kAllowedHeaders = {{
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
}};

// Matches names against the table without regard to case and stores the table's spelling:
// "x-frame-options" comes out as "X-Frame-Options". The value keeps the case the file gave it.
util::Result<std::vector<std::pair<std::string, std::string>>> CheckHeaders(
    const Place& place, const YamlField::TextMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : headers) {
    const std::string& name = header.first;  // (clang 14 lambdas cannot capture a binding)
    const std::string& value = header.second;
    const std::string key = fmt::format("{}.{}", kHeaders, name);
    const std::string shown = EntryKey(kHeaders, name);
    const auto allowed =
        std::find_if(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                     [&](const AllowedHeader& h) { return util::EqualsIgnoreCase(h.name, name); });
    if (allowed == kAllowedHeaders.end()) {
      return place.At(key, shown, "not a header corvane sets");
    }
    const std::string canonical(allowed->name);
    // The strict decoder has already refused exact repeats. This catches names that differ in case
    // only, such as "X-Frame-Options" beside "x-frame-options".
    if (std::any_of(out.begin(), out.end(), [&](const auto& h) { return h.first == canonical; })) {
      return place.At(key, shown, fmt::format("{} is given twice", canonical));
    }
    // A CR or LF in a value would end the header line early and turn the rest into further
    // headers. The cast matters where char is signed: without it a UTF-8 byte such as 0xC3 would
    // be negative and count as below 0x20.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return place.At(key, shown,
                      fmt::format("the value {} holds a control character", util::Quote(value)));
    }
    const auto& values = allowed->values;
    // An empty first slot means that any value will do. An empty second slot has to be skipped, or
    // an empty value in the file would match it and pass for X-Content-Type-Options.
    if (!values[0].empty() && std::none_of(values.begin(), values.end(), [&](std::string_view v) {
          return !v.empty() && util::EqualsIgnoreCase(v, value);
        })) {
      return place.At(key, shown,
                      values[1].empty() ? fmt::format("{} is not {}", util::Quote(value), values[0])
                                        : fmt::format("{} is not {} or {}", util::Quote(value),
                                                      values[0], values[1]));
    }
    out.emplace_back(canonical, value);
  }
  return out;
}

bool IsBcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// Why `hash` is no bcrypt hash that crypt can check a password against, or
// "". The texts never hold the hash.
std::string BcryptProblem(const std::string& hash) {
  constexpr size_t kLength = 60;  // "$2b$", two digits of cost, "$", 22 of salt, 31 of hash
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) {
    return "not a bcrypt hash: it must begin with $2a$, $2b$ or $2y$";
  }
  // The cost digits sit at 4 and 5, the next $ at 6, and the salt and hash from 7 on: 4 + 2 + 1 +
  // 53 = 60. The size is tested first because a text as short as "$2b$" has no digits there to
  // read.
  const bool digits =
      hash.size() > 6 && hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
  if (hash.size() != kLength || !digits || hash[6] != '$' ||
      !std::all_of(hash.begin() + 7, hash.end(), IsBcryptChar)) {
    return "not a bcrypt hash: it must be 60 characters, a two-digit cost between $ signs and 53 "
           "characters of ./A-Za-z0-9";
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return fmt::format("the bcrypt cost {} is outside 4 to 31", cost);
  // The form is settled by now; libcrypt has the last word on whether it accepts the method and
  // cost. Any result not listed refuses the hash.
  switch (crypt_checksalt(hash.c_str())) {
    case CRYPT_SALT_OK:
      return "";
    case CRYPT_SALT_METHOD_DISABLED:
      return "crypt_checksalt refuses the hash: its method is disabled";
    case CRYPT_SALT_METHOD_LEGACY:
      return "crypt_checksalt refuses the hash: its method is legacy";
    case CRYPT_SALT_TOO_CHEAP:
      return "crypt_checksalt refuses the hash: it is too cheap";
    default:
      return "crypt_checksalt refuses the hash as invalid";
  }
}

util::Result<std::map<std::string, std::string>> CheckUsers(const Place& place,
                                                            const YamlField::TextMap& users) {
  std::map<std::string, std::string> out;
  for (const auto& [user, hash] : users) {
    const std::string key = fmt::format("{}.{}", kUsers, user);
    const std::string shown = EntryKey(kUsers, user);
    // Basic authentication joins user and password with a colon and splits at the first one, so
    // the user "a:b" would arrive as "a".
    if (user.find(':') != std::string::npos) {
      return place.At(key, shown, "a user name with \":\" cannot be sent in Basic authentication");
    }
    if (const std::string problem = BcryptProblem(hash); !problem.empty()) {
      return place.At(key, shown, problem);
    }
    out.emplace(user, hash);
  }
  return out;
}

}  // namespace

WebConfigReading ReadWebConfig(const std::string& path) {
  WebConfigReading reading;
  WebConfig config;
  config.files.push_back(path);
  ConfigFileText read = ReadConfigFile(path);
  if (!read.text) {
    reading.config = util::Wrap(read.text.error(), "{}: {}", path, read.text.error());
    return reading;
  }
  const util::Result<YamlDocument> doc = YamlDocument::Parse(*read.text);
  if (!doc) {
    reading.config = util::Error(fmt::format("{}: {}", path, doc.error()));
    return reading;
  }

  FileKeys keys;
  // The file holds secrets (keys, hashes): a failure names a bad value by its kind only.
  YamlDocument::CheckResult checked = doc->Check(Fields(keys), {UnknownKeys::kRefuse, false});
  if (!checked.problems.empty()) {
    reading.config = FromProblem(path, checked.problems.front());
    return reading;
  }
  const Place place(path, std::move(checked.lines));

  // A section written as null or as an empty mapping records its own path but none below it, and
  // leaves TLS off. With any entry it must yield complete settings or fail.
  if (place.HasBelow(kTls)) {
    // For a bare name such as "web.yml" the parent path is empty, so relative names are then
    // resolved against the working directory.
    util::Result<TlsSettings> tls =
        LoadTls(place, keys.tls, std::filesystem::path(path).parent_path(), config.files,
                reading.tlsFilesFailed);
    if (!tls) {
      // The list goes out with the error too, so a caller can wait for one of these files to
      // change and read again.
      reading.files = std::move(config.files);
      reading.config = tls.error();
      return reading;
    }
    config.tls = std::move(*tls);
  }
  config.http2 = keys.http2;
  auto headers = CheckHeaders(place, keys.headers);
  if (!headers) {
    reading.config = headers.error();
    return reading;
  }
  config.headers = std::move(*headers);
  auto users = CheckUsers(place, keys.users);
  if (!users) {
    reading.config = users.error();
    return reading;
  }
  config.users = std::move(*users);
  reading.files = config.files;
  reading.config = std::move(config);
  return reading;
}

util::Result<WebConfig> LoadWebConfig(const std::string& path) {
  return ReadWebConfig(path).config;
}

}  // namespace corvane::config
