// The icon served at /favicon.ico: a 32x32, 32-bit ICO (4286 bytes) holding a
// blue (#0044D9) ring on a transparent background, drawn once in code.
// Thread-safe.
#ifndef CORVANE_SERVER_FAVICON_H_
#define CORVANE_SERVER_FAVICON_H_

#include <string_view>

#include "server/http_request.h"
#include "util/http_answer.h"

namespace corvane::server {

// The icon file's bytes.
std::string_view FaviconBytes();

// 200 with Content-Type "image/x-icon" and the icon, for any method.
util::HttpAnswer FaviconHandler(const HttpRequest& request);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_FAVICON_H_
