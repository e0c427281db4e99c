// ParseRequestUri on arbitrary request targets, as every client sends one:
// never crashes, and what it accepts has the shape the router relies on. A
// path is "*" only for the target "*", otherwise it begins with "/" or is empty
// (a scheme with an authority and no path, or with an opaque part); a text
// without scheme is an absolute path; the query is everything after the first
// "?". The check of scrape URIs must agree with the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/uri.h"

namespace {

bool IsLowerScheme(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto uri = corvane::util::ParseRequestUri(raw);
  const auto valid = corvane::util::ValidateUri(raw);
  if (!uri) {
    if (!uri.error().Text().starts_with("parse \"")) std::abort();
    if (valid) std::abort();
    return 0;
  }
  if (HasControl(raw)) std::abort();
  if (valid.has_value() != (uri->scheme == "http" || uri->scheme == "https")) std::abort();

  if (raw == "*") {
    if (uri->path != "*" || !uri->scheme.empty() || !uri->rawQuery.empty()) std::abort();
    return 0;
  }
  if (uri->scheme.empty()) {
    if (!raw.starts_with("/") || uri->path.empty()) std::abort();
  } else if (!IsLowerScheme(uri->scheme)) {
    std::abort();
  }
  if (!uri->path.empty() && uri->path[0] != '/') std::abort();
  if (!uri->opaque.empty() && (!uri->path.empty() || !uri->host.empty())) std::abort();
  if (uri->host.find_first_of("/?@") != std::string::npos) std::abort();

  const size_t q = raw.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : raw.substr(q + 1);
  if (uri->rawQuery != query) std::abort();
  return 0;
}
