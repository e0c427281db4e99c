/*
 * Checks, table by table, how request headers select the answer's content type and its content
 * coding. Both choices weigh the clauses by quality and fall back to a plain default, text or no
 * compression, when nothing offered can be used. Malformed input is part of both tables, because
 * it has to end in that default and not in an error.
 */
#include "prom/negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::prom {
namespace {

// Also the expected fallback: most cases below that name an unknown type, message or escaping end
// here.
constexpr char kText[] = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";

TEST(NegotiateFormat, AcceptHeaderToContentType) {
  struct Case {
    std::string accept;
    std::string contentType;
  };
  // The version asked for does not change the text version answered: 1.0.0 still gives 0.0.4. An
  // unknown escaping gives underscores, while a known one is kept in the answer. A protobuf clause
  // counts only with the right message name, so "other.Message" falls back to text. Where text has
  // quality 0.5 and delimited protobuf 0.7, protobuf wins although it is listed second.
  const std::vector<Case> cases = {
      {"", kText},
      {"*/*", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {"text/plain;version=1.0.0", kText},
      {"text/html", kText},
      {"garbage;;;==,,/", kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       kDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
       "escaping=underscores"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text;escaping=dots",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=dots"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
      // Quality orders the clauses; a wildcard loses a tie to a specific type.
      {"text/plain;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.7",
       kDelimited},
      {"*/*;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.5",
       kDelimited},
      {"text/plain;escaping=bogus", kText},
      {"text/plain;escaping=values", "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      // What Prometheus 2 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       kText},
      // What Prometheus 3 sends: escaping from an earlier OpenMetrics clause carries over.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
       "application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=1.0.0;"
       "escaping=allow-utf-8;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      // Prometheus with protobuf scraping first.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
       "q=0.6,application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3",
       kDelimited},
  };
  for (const auto& c : cases) {
    // Comparing the complete content type checks the format and the escaping in one step.
    EXPECT_EQ(NegotiateFormat(c.accept).ContentType(), c.contentType) << c.accept;
  }
}

TEST(NegotiateEncoding, AcceptEncodingToContentCoding) {
  struct Case {
    // One element for each Accept-Encoding header line; all lines together form one list, as when
    // gzip at 0.8 and zstd at 0.9 arrive separately and zstd wins.
    std::vector<std::string_view> lines;
    Encoding want;
  };
  // On equal quality gzip wins in either order. A clause without a quality counts as 1, so
  // "gzip;q=0.5, zstd" gives zstd. A quality of 0 refuses a coding, a lone "*" does not turn
  // compression on, and a parameter other than the quality, such as "level=9", keeps the clause
  // from being chosen. Names match in any letter case.
  const std::vector<Case> cases = {
      {{}, Encoding::kIdentity},
      {{"gzip"}, Encoding::kGzip},
      {{"zstd"}, Encoding::kZstd},
      {{"identity"}, Encoding::kIdentity},
      {{"gzip, zstd"}, Encoding::kGzip},
      {{"zstd, gzip"}, Encoding::kGzip},
      {{"gzip;q=0.5, zstd"}, Encoding::kZstd},
      {{"*"}, Encoding::kIdentity},
      {{"*;q=0.5, zstd;q=0.9"}, Encoding::kZstd},
      {{"gzip;q=0"}, Encoding::kIdentity},
      {{"br"}, Encoding::kIdentity},
      {{"GZIP"}, Encoding::kGzip},
      {{"gzip;q=0.8", "zstd;q=0.9"}, Encoding::kZstd},
      {{"gzip;level=9"}, Encoding::kIdentity},
      {{";;;,,"}, Encoding::kIdentity},
      {{"gzip, deflate, br"}, Encoding::kGzip},  // curl --compressed
  };
  for (const auto& c : cases) {
    // The first case has no lines, so there is no first element to print for it.
    EXPECT_EQ(NegotiateEncoding(c.lines), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
}  // namespace corvane::prom
