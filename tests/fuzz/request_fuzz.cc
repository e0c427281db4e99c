// Raw request bytes through the parser the sessions use and the framing
// check after it: never crashes, and a request the check lets through has
// one body length a proxy would agree on (no Transfer-Encoding beside a
// Content-Length, at most one Host, a Host on HTTP/1.1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/framing.h"
#include "util/beast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::server::FramingProblem;
  using corvane::server::RequestFraming;
  namespace http = corvane::http;
  namespace beast = corvane::beast;
  namespace asio = corvane::asio;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  beast::error_code ec;
  parser.put(asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  // As a session takes it.
  const RequestFraming f = corvane::server::FramingOf(parser.get().base());
  if (FramingProblem(f) == 0) {
    if (!f.transferEncoding.empty() && f.contentLength) std::abort();
    if (f.hostFields > 1 || (f.version >= 11 && f.hostFields == 0)) std::abort();
  }
  return 0;
}
