/*
 * Reduces a parsed header to its framing fields and judges them apart from the parser. FramingOf
 * collects the fields, and FramingProblem returns the first refusal it meets. Transfer-Encoding is
 * judged before Host, so its status wins when both are wrong.
 */
#include "server/framing.h"

#include "util/strings.h"

namespace corvane::server {
namespace {

constexpr unsigned kBadRequest = 400;
constexpr unsigned kNotImplemented = 501;

// The status for the codings of the Transfer-Encoding fields, taken together
// in order.
unsigned TransferCodingProblem(const std::vector<std::string_view>& fields) {
  // One list across the fields, so that two fields of "chunked" count as chunked twice and give
  // 400.
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    for (size_t start = 0;;) {
      const size_t comma = field.find(',', start);
      // Without a comma, npos - start is at least what is left, and substr stops at the field's
      // end.
      codings.push_back(util::TrimChars(field.substr(start, comma - start), " \t"));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  bool other = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    if (codings[i].empty()) return kBadRequest;
    // A coding's parameters ("gzip;q=1") do not make it chunked.
    if (util::EqualsIgnoreCase(codings[i], "chunked")) {
      // "chunked, gzip" fails here at i = 0 (1 is not 2); "gzip, chunked" passes and ends as 501.
      if (i + 1 != codings.size()) return kBadRequest;
    } else {
      other = true;
    }
  }
  return other ? kNotImplemented : 0;
}

}  // namespace

RequestFraming FramingOf(const http::request_header<>& header) {
  RequestFraming f;
  f.version = header.version();
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    f.transferEncoding.emplace_back(it->value().data(), it->value().size());
  }
  f.contentLength = header.count(http::field::content_length) > 0;
  f.hostFields = header.count(http::field::host);
  return f;
}

unsigned FramingProblem(const RequestFraming& r) {
  if (!r.transferEncoding.empty()) {
    if (r.contentLength || r.version < 11) return kBadRequest;
    if (const unsigned status = TransferCodingProblem(r.transferEncoding)) return status;
  }
  if (r.hostFields > 1) return kBadRequest;
  if (r.hostFields == 0 && r.version >= 11) return kBadRequest;
  return 0;
}

}  // namespace corvane::server
