/*
 * Turns a YAML web configuration into a WebConfig with TLS settings, headers and users, or into
 * one error placed by file, line and key. ReadWebConfig parses the text, fills a FileKeys through
 * the pointers that Fields hands out, and keeps the keys' lines in a Place, which the later steps
 * use to word their errors. LoadTls then reads the PEM texts and checks the TLS keys, CheckHeaders
 * checks the headers, and the users are taken over as written. The first failure ends the reading,
 * and its WebConfigFault tells what kind it was.
 */
#include "config/web_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/yaml_decode.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::config {
namespace {

constexpr std::string_view kTls = "tls_server_config";
// Spelled out apart from the nested names in Fields. If the two drift apart, Place finds no line
// and header errors lose theirs.
constexpr std::string_view kHeaders = "http_server_config.headers";
constexpr std::string_view kUsers = "basic_auth_users";

// The keys as written, before they are checked.
struct TlsKeys {
  // The checks below take an empty text as "not given", so an empty value acts like an absent key
  // there.
  std::string certFile, keyFile, cert, key, clientCaFile, clientCa;
  std::string clientAuthType, minVersion, maxVersion;
  YamlField::TextList clientAllowedSans, cipherSuites, curvePreferences;
  bool preferServerCipherSuites = true;
};

struct FileKeys {
  TlsKeys tls;
  bool http2 = true;
  YamlField::TextMap headers;
  YamlField::TextMap users;
};

// The fields point into `k`, which must outlive their use. ReadWebConfig refuses keys that are not
// listed here, so a new key needs both a member and a row.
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
  // `lines` maps a key's dotted path, such as "tls_server_config.cert_file", to its line.
  Place(std::string path, std::map<std::string, int> lines)
      : path_(std::move(path)), lines_(std::move(lines)) {}

  // "<file>:<line>: <shown>", without the line when the key is absent; `key`
  // finds the line, `shown` is how the key is written.
  std::string Where(const std::string& key, std::string_view shown) const {
    const auto line = lines_.find(key);
    if (line == lines_.end()) return fmt::format("{}: {}", path_, shown);
    return fmt::format("{}:{}: {}", path_, line->second, shown);
  }
  std::string Where(const std::string& key) const { return Where(key, key); }

  // "<file>:<line>: <shown>: <problem>".
  util::Error At(const std::string& key, std::string_view shown, std::string_view problem,
                 std::error_code cause = {}) const {
    return util::Error(fmt::format("{}: {}", Where(key, shown), problem), cause);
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
    // The dot keeps a longer sibling name from matching. The map is sorted, so if any key has the
    // prefix, the first one not below it does, and a single lookup settles the question.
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
  // The user bob is shown as basic_auth_users.bob; a name with a space, or an empty one, is quoted
  // so that its ends stay visible.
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

// A step's outcome: its value, or its failure and what that lies in.
template <typename T>
struct Outcome {
  util::Result<T> value;
  WebConfigFault fault = WebConfigFault::kNone;
};

// A PEM text from a file or inline: which keys, and what they hold.
struct PemKeys {
  std::string_view fileKey;  // "cert_file"
  // These references point into a TlsKeys, which must outlive the PemKeys; a Pem owns its texts.
  const std::string& file;
  std::string_view inlineKey;  // "cert"
  const std::string& text;
};

struct Pem {
  std::string key;     // the key that gave it: "tls_server_config.cert_file"
  std::string origin;  // where its failures begin (util::PemOrigins)
  std::string text;
};

std::string TlsKey(std::string_view key) { return fmt::format("{}.{}", kTls, key); }

// The PEM text that the keys give, or none; `dir` resolves a relative file.
Outcome<std::optional<Pem>> ReadPem(const Place& place, const PemKeys& keys,
                                    const std::filesystem::path& dir, const FileReader& read) {
  // Neither key takes precedence, so a forgotten entry cannot quietly win over the intended one.
  if (!keys.file.empty() && !keys.text.empty()) {
    return {place.At(TlsKey(keys.inlineKey),
                     fmt::format("give {} or {}, not both", keys.fileKey, keys.inlineKey)),
            WebConfigFault::kInvalid};
  }
  // Inline text has no file to name, so its origin is the key's place alone.
  if (!keys.text.empty()) {
    const std::string key = TlsKey(keys.inlineKey);
    return {Pem{key, place.Where(key), keys.text}};
  }
  // Giving neither key succeeds with no value; the caller decides whether this PEM is required.
  if (keys.file.empty()) return {std::optional<Pem>()};
  // With `dir` "/etc/corvane", "web.crt" becomes "/etc/corvane/web.crt", while an absolute name
  // replaces `dir` altogether.
  const std::string from = (dir / keys.file).string();
  const std::string key = TlsKey(keys.fileKey);
  ConfigFileText file = read(from);
  // kTlsFile tells an unreadable file apart from a wrong setting, and the reader's error code is
  // kept as the cause.
  if (!file.text) {
    return {place.At(key, file.text.error().Text(), file.text.error().Cause()),
            WebConfigFault::kTlsFile};
  }
  // The origin reads like "web.yml:3: tls_server_config.cert_file: /etc/corvane/web.crt".
  return {Pem{key, fmt::format("{}: {}", place.Where(key), from), std::move(*file.text)}};
}

struct ClientAuthName {
  std::string_view name;
  ClientAuth auth;
};
// Names are compared exactly, letter case included. The refusal text in ParseClientAuth lists them
// by hand, so a new row needs a mention there.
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
  // Without this branch these two would still be refused, but only as "not TLS12 or TLS13", with
  // no reason given.
  if (text == "TLS10" || text == "TLS11") {
    return place.At(TlsKey(key),
                    fmt::format("{} is refused: TLS 1.0 and 1.1 are deprecated, Debian's OpenSSL 3 "
                                "refuses them at its default security level, and corvane offers "
                                "TLS12 and TLS13 only",
                                text));
  }
  return place.At(TlsKey(key), fmt::format("{} is not TLS12 or TLS13", util::Quote(text)));
}

// A third TlsVersion value would be shown as TLS13 unless it gets a branch here.
std::string_view VersionName(TlsVersion v) { return v == TlsVersion::kTls12 ? "TLS12" : "TLS13"; }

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
  // Order and repeats are kept, and an empty list gives an empty result, not an error.
  std::vector<std::string> groups;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto curve = std::find_if(kCurves.begin(), kCurves.end(),
                                    [&](const Curve& c) { return c.name == names[i]; });
    if (curve == kCurves.end()) {
      // The index is part of the key: a bad second name is reported at
      // tls_server_config.curve_preferences[1].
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

// The settings besides the PEM texts; `clientCa` is the client CA's PEM, if any.
util::Result<TlsSettings> CheckTlsSettings(const Place& place, const TlsKeys& keys,
                                           const std::optional<Pem>& clientCa) {
  TlsSettings tls;
  const util::Result<ClientAuth> auth = ParseClientAuth(place, keys.clientAuthType);
  if (!auth) return auth.error();
  tls.clientAuth = *auth;
  // An absent client_auth_type counts as NoClientCert, so client_ca_file on its own fails here
  // instead of suggesting that clients are checked.
  if (clientCa && tls.clientAuth == ClientAuth::kNoClientCert) {
    return place.At(clientCa->key,
                    "a client CA is given, but client_auth_type NoClientCert asks for no client "
                    "certificate");
  }
  // Verifies holds only for a name found in kClientAuths, so the text can be shown unquoted.
  if (!clientCa && Verifies(tls.clientAuth)) {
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
  // The comparison needs TlsVersion's values to ascend. The defaults are the two ends, so
  // max_version TLS12 alone gives TLS12 to TLS12 and passes.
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
  return tls;
}

// The TLS settings with the PEM texts they name, read through `read`; every
// file named is added to `files`, read or not.
Outcome<TlsSettings> LoadTls(const Place& place, const TlsKeys& keys,
                             const std::filesystem::path& dir, const FileReader& read,
                             std::vector<std::string>& files) {
  const PemKeys certKeys{"cert_file", keys.certFile, "cert", keys.cert};
  const PemKeys keyKeys{"key_file", keys.keyFile, "key", keys.key};
  const PemKeys clientCaKeys{"client_ca_file", keys.clientCaFile, "client_ca", keys.clientCa};
  // This runs before the first read because the steps below return early: the caller learns of
  // every named file even when the certificate already fails.
  for (const PemKeys* pem : {&certKeys, &keyKeys, &clientCaKeys}) {
    if (!pem->file.empty()) files.push_back((dir / pem->file).string());
  }
  Outcome<std::optional<Pem>> cert = ReadPem(place, certKeys, dir, read);
  if (!cert.value) return {cert.value.error(), cert.fault};
  Outcome<std::optional<Pem>> key = ReadPem(place, keyKeys, dir, read);
  if (!key.value) return {key.value.error(), key.fault};
  // Each value is a Result around an optional: the tests above asked whether reading failed, this
  // one asks whether anything was given. The absent key has no line, so the error names the
  // section.
  if (!*cert.value || !*key.value) {
    return {place.Whole(kTls, "a certificate and a private key are both required"),
            WebConfigFault::kInvalid};
  }
  // A missing client CA is no failure yet; CheckTlsSettings decides whether client_auth_type needs
  // one.
  Outcome<std::optional<Pem>> clientCa = ReadPem(place, clientCaKeys, dir, read);
  if (!clientCa.value) return {clientCa.value.error(), clientCa.fault};

  util::Result<TlsSettings> tls = CheckTlsSettings(place, keys, *clientCa.value);
  if (!tls) return {tls.error(), WebConfigFault::kInvalid};
  // The texts are moved only after the check, which still looks at the client CA. Each origin goes
  // along with its text so that later PEM failures can be placed.
  tls->certPem = std::move((*cert.value)->text);
  tls->origins.cert = std::move((*cert.value)->origin);
  tls->keyPem = std::move((*key.value)->text);
  tls->origins.key = std::move((*key.value)->origin);
  if (*clientCa.value) {
    tls->clientCaPem = std::move((*clientCa.value)->text);
    tls->origins.clientCa = std::move((*clientCa.value)->origin);
  }
  return {std::move(*tls)};
}

// --- Headers and users ------------------------------------------------------

struct AllowedHeader {
  std::string_view name;
  std::array<std::string_view, 2> values;  // any letter case; none listed: any value
};
// The spelling here is the one stored, whatever case the file uses. An empty second value, as
// after "nosniff", is an unused slot.
constexpr std::array<AllowedHeader, 5> kAllowedHeaders = {{
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
}};

util::Result<std::vector<std::pair<std::string, std::string>>> CheckHeaders(
    const Place& place, const YamlField::TextMap& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : headers) {
    const std::string& name = header.first;  // (clang 14 lambdas cannot capture a binding)
    const std::string& value = header.second;
    // The raw name finds the line, while the possibly quoted form goes into the message.
    const std::string key = fmt::format("{}.{}", kHeaders, name);
    const std::string shown = EntryKey(kHeaders, name);
    const auto allowed =
        std::find_if(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                     [&](const AllowedHeader& h) { return util::EqualsIgnoreCase(h.name, name); });
    if (allowed == kAllowedHeaders.end()) {
      return place.At(key, shown, "not a header corvane sets");
    }
    const std::string canonical(allowed->name);
    // "x-frame-options" and "X-Frame-Options" are two YAML keys but one header, so the canonical
    // spellings are compared.
    if (std::any_of(out.begin(), out.end(), [&](const auto& h) { return h.first == canonical; })) {
      return place.At(key, shown, fmt::format("{} is given twice", canonical));
    }
    // A line break in a value could end the header and begin another; tabs are refused too. The
    // cast matters where char is signed: the byte 0xC3 would be -61, count as below 0x20 and get
    // UTF-8 text refused.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return place.At(key, shown,
                      fmt::format("the value {} holds a control character", util::Quote(value)));
    }
    const auto& values = allowed->values;
    // Without the `!v.empty()` test, an empty X-Content-Type-Options value would match the unused
    // second slot and pass.
    if (!values[0].empty() && std::none_of(values.begin(), values.end(), [&](std::string_view v) {
          return !v.empty() && util::EqualsIgnoreCase(v, value);
        })) {
      return place.At(key, shown,
                      values[1].empty() ? fmt::format("{} is not {}", util::Quote(value), values[0])
                                        : fmt::format("{} is not {} or {}", util::Quote(value),
                                                      values[0], values[1]));
    }
    // The value keeps its own letter case: "DENY" is accepted and stays "DENY".
    out.emplace_back(canonical, value);
  }
  return out;
}

}  // namespace

WebConfigReading ReadWebConfig(const std::string& path, const FileReader& read) {
  // Failures up to the key check return an empty file list; later ones hand over the list gathered
  // so far.
  const auto failed = [](util::Error error, WebConfigFault fault,
                         std::vector<std::string> files = {}) {
    WebConfigReading reading;
    reading.config = std::move(error);
    reading.fault = fault;
    reading.files = std::move(files);
    return reading;
  };
  ConfigFileText file = read(path);
  if (!file.text) {
    return failed(util::Wrap(file.text.error(), "{}: {}", path, file.text.error()),
                  WebConfigFault::kRead);
  }
  const util::Result<YamlDocument> doc = YamlDocument::Parse(*file.text);
  if (!doc) {
    return failed(util::Error(fmt::format("{}: {}", path, doc.error())), WebConfigFault::kParse);
  }

  FileKeys keys;
  // The file holds secrets (keys, hashes): a failure names a bad value by its kind only.
  YamlDocument::CheckResult checked = doc->Check(Fields(keys), {UnknownKeys::kRefuse, false});
  if (!checked.problems.empty()) {
    return failed(FromProblem(path, checked.problems.front()), WebConfigFault::kInvalid);
  }
  const Place place(path, std::move(checked.lines));

  WebConfig config;
  config.files.push_back(path);
  // One key below the section is enough to ask for TLS, so min_version alone fails for want of a
  // certificate rather than being passed over.
  if (place.HasBelow(kTls)) {
    // PEM files are looked up beside the configuration file. For the path "web.yml" the parent is
    // empty, so they are relative to the working directory.
    Outcome<TlsSettings> tls =
        LoadTls(place, keys.tls, std::filesystem::path(path).parent_path(), read, config.files);
    if (!tls.value) return failed(tls.value.error(), tls.fault, std::move(config.files));
    config.tls = std::move(*tls.value);
  }
  config.http2 = keys.http2;
  auto headers = CheckHeaders(place, keys.headers);
  if (!headers) return failed(headers.error(), WebConfigFault::kInvalid, std::move(config.files));
  config.headers = std::move(*headers);
  // The hash is moved out of `keys`, which is not used again. The origin holds only the user's
  // name and place, as in "web.yml:12: basic_auth_users.bob", so it can be shown without giving
  // away the hash.
  for (auto& [user, hash] : keys.users) {
    config.userOrigins.emplace_back(
        user, place.Where(fmt::format("{}.{}", kUsers, user), EntryKey(kUsers, user)));
    config.users.emplace(user, std::move(hash));
  }
  WebConfigReading reading;
  // Copied, because the config keeps its own list, and before the next line moves the config away.
  reading.files = config.files;
  reading.config = std::move(config);
  return reading;
}

// Drops the fault and the file list; a caller that needs either uses ReadWebConfig.
util::Result<WebConfig> LoadWebConfig(const std::string& path) {
  return ReadWebConfig(path).config;
}

}  // namespace corvane::config
