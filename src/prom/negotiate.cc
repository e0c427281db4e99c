/*
 * Parses the Accept and Accept-Encoding headers and picks the answer's format and coding. Accept
 * is split into clauses, sorted by preference and walked until one matches an offered format.
 * Accept-Encoding lines are pooled into one list, against which the offers are then scored. Parsed
 * pieces are views into the header text, which must outlive them.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "util/strings.h"

namespace corvane::prom {
namespace {

// NegotiateFormat cuts the 12 characters of "application/" off the front to get the subtype, so a
// change to this prefix must be matched there.
constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Accept parts are trimmed of spaces only; Accept-Encoding items of spaces and tabs.
constexpr std::string_view kAcceptSpace = " ";
constexpr std::string_view kCodingSpace = " \t";

// Splits s at every `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The result has at least one element, even for empty input, which is why callers may read
  // element 0 unchecked. "a,,b" gives "a", "" and "b".
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    parts.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

struct AcceptClause {
  std::string_view type;
  std::string_view subtype;
  double q = 1.0;
  std::map<std::string_view, std::string_view> params;
};

// A quality value as clients write it; anything unparsable counts as 0.
double ParseQuality(std::string_view s) {
  // strtod needs a terminated string, which a view into the header is not.
  const std::string text(util::TrimChars(s, kAcceptSpace));
  char* end = nullptr;
  const double q = std::strtod(text.c_str(), &end);
  // Written as !(q >= 0) so that NaN is refused along with negatives; a NaN would break the
  // ordering that the clause sort depends on. Trailing text also gives 0, as in "0.5x". There is
  // no upper limit here.
  if (text.empty() || end != text.c_str() + text.size() || !(q >= 0)) return 0;
  return q;
}

std::vector<AcceptClause> ParseAccept(std::string_view header) {
  std::vector<AcceptClause> clauses;
  for (std::string_view part : Split(header, ',')) {
    const std::vector<std::string_view> pieces = Split(util::TrimChars(part, kAcceptSpace), ';');
    const std::vector<std::string_view> range = Split(pieces[0], '/');
    AcceptClause c;
    c.type = util::TrimChars(range[0], kAcceptSpace);
    if (range.size() == 1 && c.type == "*") {
      c.subtype = "*";
    } else if (range.size() == 2) {
      c.subtype = util::TrimChars(range[1], kAcceptSpace);
    } else {
      continue;
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      const size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = util::TrimChars(pieces[i].substr(0, eq), kAcceptSpace);
      const std::string_view value = pieces[i].substr(eq + 1);
      if (key == "q") {
        c.q = ParseQuality(value);
      } else {
        // A repeated parameter keeps its last value.
        c.params[key] = util::TrimChars(value, kAcceptSpace);
      }
    }
    clauses.push_back(c);
  }
  std::stable_sort(clauses.begin(), clauses.end(),
                   [](const AcceptClause& a, const AcceptClause& b) {
                     if (a.q != b.q) return a.q > b.q;
                     if ((a.type == "*") != (b.type == "*")) return b.type == "*";
                     return a.subtype != "*" && b.subtype == "*";
                   });
  return clauses;
}

// A missing parameter and one with an empty value look the same to the caller.
std::string_view Param(const AcceptClause& c, std::string_view key) {
  const auto it = c.params.find(key);
  return it == c.params.end() ? std::string_view() : it->second;
}

bool KnownEscaping(std::string_view e) {
  return e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values";
}

struct CodingSpec {
  std::string_view coding;
  double q;
};

// Parses "token[;q=value]" items separated by commas; an item that does not
// fit ends the parse of that header line, as a lenient server would.
void ParseCodings(std::string_view line, std::vector<CodingSpec>* specs) {
  // Items stored before a malformed one stay: "gzip, br;x=1, zstd" yields gzip alone.
  for (std::string_view item : Split(line, ',')) {
    item = util::TrimChars(item, kCodingSpace);
    if (item.empty()) continue;
    const std::vector<std::string_view> pieces = Split(item, ';');
    CodingSpec entry{util::TrimChars(pieces[0], kCodingSpace), 1.0};
    if (entry.coding.empty() ||
        entry.coding.find_first_of(kCodingSpace) != std::string_view::npos) {
      return;
    }
    if (pieces.size() > 2) return;
    if (pieces.size() == 2) {
      const std::string_view param = util::TrimChars(pieces[1], kCodingSpace);
      if (!param.starts_with("q=")) return;
      const std::string_view value = param.substr(2);
      // Accepts 0 or 1, optionally followed by a point and up to three digits. "0.125" and "1."
      // pass, "0.1234" and ".5" do not. "1.5" also passes and is capped to 1 below.
      const bool wellFormed =
          !value.empty() && value.size() <= 5 && (value[0] == '0' || value[0] == '1') &&
          (value.size() == 1 || (value[1] == '.' && value.substr(2).find_first_not_of(
                                                        "0123456789") == std::string_view::npos));
      if (!wellFormed) return;
      entry.q = std::min(1.0, ParseQuality(value));
    }
    specs->push_back(entry);
  }
}

}  // namespace

std::string NegotiatedFormat::ContentType() const {
  std::string type;
  switch (format) {
    case Format::kText:
      type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::kProtoDelimited:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
             "; encoding=delimited";
      break;
    case Format::kProtoText:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) + "; encoding=text";
      break;
    case Format::kProtoCompactText:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoProtocol) +
             "; encoding=compact-text";
      break;
  }
  return type + "; escaping=" + escaping;
}

NegotiatedFormat NegotiateFormat(std::string_view accept) {
  NegotiatedFormat result;
  for (const AcceptClause& c : ParseAccept(accept)) {
    // Read before the match test, so a clause that selects no format can still set the escaping.
    // With "application/json;escaping=dots, text/plain" the answer is text with dots. A later
    // clause replaces an earlier choice, and unknown values change nothing.
    if (const std::string_view e = Param(c, "escaping"); KnownEscaping(e)) result.escaping = e;
    if (c.type == "application" && c.subtype == kProtoType.substr(12) &&
        Param(c, "proto") == kProtoProtocol) {
      // An encoding not listed here does not end the search; the next clause gets its turn.
      const std::string_view encoding = Param(c, "encoding");
      if (encoding == "delimited") {
        result.format = Format::kProtoDelimited;
        return result;
      }
      if (encoding == "text") {
        result.format = Format::kProtoText;
        return result;
      }
      if (encoding == "compact-text") {
        result.format = Format::kProtoCompactText;
        return result;
      }
    }
    const std::string_view version = Param(c, "version");
    if (c.type == "text" && c.subtype == "plain" && (version.empty() || version == "0.0.4")) {
      result.format = Format::kText;
      return result;
    }
  }
  result.format = Format::kText;
  return result;
}

Encoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding) {
  std::vector<CodingSpec> specs;
  for (std::string_view line : acceptEncoding) ParseCodings(line, &specs);
  constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity}, {"gzip", Encoding::kGzip}, {"zstd", Encoding::kZstd}};
  Encoding best = Encoding::kIdentity;
  // Starts below 0 so that an explicit quality of 0 still counts as a match.
  double bestQ = -1;
  for (const auto& [name, encoding] : kOffers) {
    for (const CodingSpec& s : specs) {
      // The strict comparison is what gives ties to the earlier offer: "gzip, zstd" picks gzip,
      // while "gzip;q=0.5, zstd" picks zstd. Identity competes only when named or matched by "*",
      // so "gzip;q=0.1" still picks gzip, and "*" alone picks identity.
      if (s.q > bestQ && (s.coding == "*" || util::EqualsIgnoreCase(s.coding, name))) {
        bestQ = s.q;
        best = encoding;
      }
    }
  }
  // With no match at all the quality is still -1 and best is still identity.
  return bestQ == 0 ? Encoding::kIdentity : best;
}

}  // namespace corvane::prom
