#include "util/uri.h"

#include <algorithm>

#include "util/quote.h"
#include "util/strings.h"

namespace corvane::util {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that may stand in a host name as written (RFC 3986 reg-name and
// IP literals), besides percent escapes.
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

bool IsUserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
// Returns the scheme (empty when there is none) and the rest; fails on a
// leading colon.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair<std::string, std::string_view>(AsciiLower(raw.substr(0, i)),
                                                      raw.substr(i + 1));
    }
    break;
  }
  return std::pair<std::string, std::string_view>(std::string(), raw);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

Result<void> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port))
      return Error(fmt::format("invalid port {} after host", Quote(port)));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port))
      return Error(fmt::format("invalid port {} after host", Quote(port)));
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) {
        return Error(fmt::format("invalid URL escape {}", Quote(host.substr(i, 3))));
      }
      continue;
    }
    if (!IsHostChar(c))
      return Error(fmt::format("invalid character {} in host name", Quote({&c, 1})));
  }
  return {};
}

}  // namespace

Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Error(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

Result<Uri> ParseRequestUri(std::string_view raw) {
  const auto fail = [&](std::string_view reason) {
    return Error(fmt::format("parse {}: {}", Quote(raw), reason));
  };
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return fail("invalid control character in URL");
  }
  if (raw.empty()) return fail("empty url");
  Uri uri;
  if (raw == "*") {
    uri.path = "*";
    return uri;
  }
  auto scheme = SplitScheme(raw);
  if (!scheme) return fail(scheme.error().Text());
  uri.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (uri.scheme.empty()) return fail("invalid URI for request");
    uri.opaque = rest;  // "scheme:rest" without a hierarchy
    return uri;
  }
  if (!uri.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      uri.userinfo = authority.substr(0, at);
      if (!std::all_of(uri.userinfo.begin(), uri.userinfo.end(), IsUserinfoChar)) {
        return fail("invalid userinfo");
      }
      authority = authority.substr(at + 1);
    }
    if (auto ok = CheckHost(authority); !ok) return fail(ok.error().Text());
    uri.host = authority;
  }
  auto path = UnescapePath(rest);
  if (!path) return fail(path.error().Text());
  uri.path = std::move(*path);
  return uri;
}

std::string RedactPassword(std::string_view raw) {
  const size_t authority = raw.find("://");
  if (authority == std::string_view::npos) return std::string(raw);
  const size_t start = authority + 3;
  const size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
  const size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  const size_t colon = raw.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(raw);
  return fmt::format("{}xxxxx{}", raw.substr(0, colon + 1), raw.substr(at));
}

Result<void> ValidateUri(std::string_view raw) {
  const Result<Uri> uri = ParseRequestUri(raw);
  if (!uri) {
    // The failure quotes the text; a password in it must not reach the log.
    std::string reason = uri.error().Text();
    const std::string redacted = RedactPassword(raw);
    if (redacted != raw) {
      const std::string quoted = Quote(raw);
      if (const size_t at = reason.find(quoted); at != std::string::npos) {
        reason.replace(at, quoted.size(), Quote(redacted));
      }
    }
    return Error(fmt::format("invalid URI format: {}", reason), uri.error().Cause());
  }
  if (uri->scheme == "http" || uri->scheme == "https") return {};
  return Error(fmt::format("unsupported scheme: {}", uri->scheme));
}

}  // namespace corvane::util
