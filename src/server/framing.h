// Request framing that two HTTP parsers could read differently.
//
// A request whose body length depends on which of Transfer-Encoding and
// Content-Length a reader believes, or on which Host it takes, can be read by
// a proxy in front of the service as one request and by the service as
// another (request smuggling; RFC 9112 sections 6.1 and 3.2). Such requests
// are refused, and the connection closed after the answer:
//   - Transfer-Encoding together with Content-Length: 400;
//   - Transfer-Encoding on HTTP/1.0: 400;
//   - `chunked` anywhere but as the last coding, or more than once, or an
//     empty coding: 400;
//   - any coding besides `chunked` (gzip, identity, ...): 501;
//   - Host given more than once, on any version: 400;
//   - no Host on HTTP/1.1: 400.
// The size limits come first: the parser refuses a request header that is
// too large (431) before this is asked.
//
// Thread-safety: a pure function.
#ifndef CORVANE_SERVER_FRAMING_H_
#define CORVANE_SERVER_FRAMING_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "util/beast.h"

namespace corvane::server {

struct RequestFraming {
  unsigned version = 11;                           // 10 or 11
  std::vector<std::string_view> transferEncoding;  // every Transfer-Encoding field's value
  bool contentLength = false;                      // a Content-Length field is present
  size_t hostFields = 0;
};

// The status that refuses the request, or 0 when its framing is sound.
unsigned FramingProblem(const RequestFraming& request);

// What a parsed request header says of its framing; its views are into it.
RequestFraming FramingOf(const http::request_header<>& header);

}  // namespace corvane::server

#endif  // CORVANE_SERVER_FRAMING_H_
