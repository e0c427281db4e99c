// ParseRequestUri: the parser of HTTP request targets and absolute URIs.
//
// Accepts an absolute URI ("http://host:port/path?query") or an absolute path
// ("/path?query"), and "*". The scheme is lower-cased; the path is
// percent-decoded. Failures read `parse "<text>": <reason>`, for instance
// `parse "x": invalid URI for request` or `parse "/%zz": invalid URL escape "%zz"`.
// Pure functions, thread-safe.
#ifndef CORVANE_UTIL_URI_H_
#define CORVANE_UTIL_URI_H_

#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::util {

struct Uri {
  std::string scheme;    // lower case; empty for an absolute path
  std::string opaque;    // for "scheme:rest" without "//" or "/"
  std::string userinfo;  // as written
  std::string host;      // with its port, as written ("[::1]:80")
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", as written
};

Result<Uri> ParseRequestUri(std::string_view raw);

// Checks a URI to scrape: it must parse as a request target (an absolute URI
// or an absolute path) and its scheme must be "http" or "https" in any letter
// case. Fails with "invalid URI format: <parse failure>" or
// "unsupported scheme: <scheme>" (empty for a path without scheme). A
// password in the text is shown as "xxxxx" in the failure.
Result<void> ValidateUri(std::string_view raw);

// The text with the password of its user information, if any, replaced by
// "xxxxx": "http://user:xxxxx@host/".
std::string RedactPassword(std::string_view raw);

// Decodes %XX escapes of a path; fails on a bad escape with the reason text.
Result<std::string> UnescapePath(std::string_view s);

}  // namespace corvane::util

#endif  // CORVANE_UTIL_URI_H_
