// The HTTP layer's own refusals, in one form: status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and a text
// followed by a line end (util::PlainTextAnswer).
//
//   400 "400 Bad Request"                      413 "413 Request Entity Too Large"
//   401 "Unauthorized"                         429 "Too Many Requests"
//   404 "404 page not found"                   431 "431 Request Header Fields Too Large"
//   500 "Internal Server Error"                501 "501 Not Implemented"
//   503 "503 Service Unavailable"
//
// The rate limit's refusal is the one exception: a request step answers it
// in the form the steps fix (request.h: text/html, "rate limited", no line
// end). The answer to plain HTTP on a TLS port is raw bytes, since no HTTP
// session exists there (kPlainHttpOnTlsPort).
//
// Thread-safety: pure functions and constants.
#ifndef CORVANE_SERVER_ERROR_ANSWER_H_
#define CORVANE_SERVER_ERROR_ANSWER_H_

#include <string_view>

#include "util/http_answer.h"

namespace corvane::server {

// The refusal with this status; a status not listed above gets its number as
// its text.
util::HttpAnswer ErrorAnswer(unsigned status);

// The challenge of a 401 answer (RFC 7617: a realm is required).
inline constexpr char kBasicChallenge[] = "Basic realm=\"corvane\", charset=\"UTF-8\"";

// Written on a TLS port to a client whose first bytes are a plain HTTP
// request, before the connection is closed.
inline constexpr std::string_view kPlainHttpOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace corvane::server

#endif  // CORVANE_SERVER_ERROR_ANSWER_H_
