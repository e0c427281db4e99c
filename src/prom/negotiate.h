// Content negotiation for the exposition: the format from Accept, the content
// coding from Accept-Encoding. Malformed headers fall back to the defaults (the
// text format 0.0.4, no compression). Pure functions, thread-safe.
#ifndef CORVANE_PROM_NEGOTIATE_H_
#define CORVANE_PROM_NEGOTIATE_H_

#include <span>
#include <string>
#include <string_view>

namespace corvane::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct NegotiatedFormat {
  Format format = Format::kText;
  std::string escaping = "underscores";

  // e.g. "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
  std::string ContentType() const;
};

// Accept clauses are ordered by quality, a specific type before a wildcard,
// equal ones in header order. The first clause that asks for the protobuf
// exposition (proto=io.prometheus.client.MetricFamily with an encoding of
// delimited, text or compact-text) or for text/plain without a version or with
// version 0.0.4 wins; otherwise the text format. An escaping parameter of
// allow-utf-8, underscores, dots or values on any clause up to the match is what
// the answer carries.
NegotiatedFormat NegotiateFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip, kZstd };

// Chooses among the offers identity, gzip and zstd (in that order) from all
// Accept-Encoding header lines: the highest quality wins, ties go to the earlier
// offer, "*" matches every offer; no header, or a best match of quality 0,
// means identity. Codings compare without regard to letter case.
Encoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_NEGOTIATE_H_
