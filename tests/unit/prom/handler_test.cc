/*
 * Checks the HTTP answer to a scrape: status, headers, coding and body. Collectors are scraped,
 * and the result is answered according to the Accept value and the list of codings in the request.
 * Bodies are compared with one another or decoded again, so text, protobuf and compressed answers
 * must carry the same data. A large uncompressed answer has a source to read piece by piece in
 * place of a body.
 */
#include "prom/handler.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decompress.h"
#include "metrics.pb.h"
#include "prom/proto_format.h"
#include "prom/text_format.h"
#include "test_collector.h"

namespace corvane::prom {
namespace {

using test::Gunzip;
using test::Unzstd;

namespace dto = io::prometheus::client;

// The answer to one scrape of `collectors`.
util::HttpAnswer ServeMetrics(std::initializer_list<Metric*> collectors,
                              const ExpositionRequest& request) {
  return AnswerGathered(Scrape(collectors), request);
}

// Gives the tests one collector with three families, two of them with 300 devices, so that
// compression and the order of samples have something to work on.
class Exposition : public ::testing::Test {
 protected:
  Exposition() {
    const DescPtr bytes = NewDesc("node_network_receive_bytes_total",
                                  "Network device statistic receive_bytes.", {"device"});
    const DescPtr up =
        NewDesc("node_network_up", "Value is 1 if operstate is 'up', 0 otherwise.", {"device"});
    const DescPtr segs = NewDesc("node_netstat_Tcp_InSegs", "Statistic TcpInSegs.", {});
    // Captures the descriptors by value, because they are locals of this constructor and the
    // collector runs later, in the tests.
    collector_ = std::make_unique<FuncCollector>([=](MetricSink& s) {
      for (int i = 0; i < 300; ++i) {
        const std::string dev = "veth" + std::to_string(i);
        SendRaw(s, bytes, ValueType::kCounter, 1000.0 * i, {dev});
        SendRaw(s, up, ValueType::kGauge, i % 2, {dev});
      }
      // The value is zero on purpose: the protobuf test checks that it is still written out.
      SendRaw(s, segs, ValueType::kUntyped, 0);
    });
  }

  // An empty accept asks for the default text format, and no encodings means an uncompressed
  // answer.
  util::HttpAnswer Serve(std::string_view accept, std::vector<std::string_view> encodings = {}) {
    return ServeMetrics({collector_.get()}, ExpositionRequest{accept, std::move(encodings)});
  }

  std::unique_ptr<FuncCollector> collector_;
};

TEST(ServeMetrics, EmptyRegistryAnswersAnEmptyTextBody) {
  const util::HttpAnswer a = ServeMetrics({}, {});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(a.Header("Content-Encoding"), "");
  EXPECT_EQ(a.body, "");
  // Compressed, the empty body is still a valid stream.
  const util::HttpAnswer gz = ServeMetrics({}, {"", {"gzip"}});
  // The header and body belong together: even with nothing to expose, a client that is told gzip
  // must receive a stream it can open.
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_FALSE(gz.body.empty());
  EXPECT_EQ(Gunzip(gz.body), "");
  const util::HttpAnswer zs = ServeMetrics({}, {"", {"zstd"}});
  EXPECT_FALSE(zs.body.empty());
  EXPECT_EQ(Unzstd(zs.body), "");
}

TEST(ServeMetrics, GatheringErrorsAnswer500WithPlainText) {
  const DescPtr d = NewDesc("node_arp_entries", "ARP entries by device", {"device"});
  FuncCollector twice([&](MetricSink& s) {
    SendRaw(s, d, ValueType::kGauge, 1, {"eth0"});
    SendRaw(s, d, ValueType::kGauge, 1, {"eth0"});
  });
  // Asks for gzip to show that an error answer ignores it: the body stays plain text with no
  // coding header.
  const util::HttpAnswer a = ServeMetrics({&twice}, {"", {"gzip"}});
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Header("Content-Encoding"), "");
  // The error follows the heading after an empty line. As there is just one, it comes without a
  // count or bullet.
  EXPECT_EQ(a.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"node_arp_entries\" { label:{name:\"device\" value:\"eth0\"} "
            "gauge:{value:1}} was collected before with the same name and label values\n");
}

TEST_F(Exposition, CompressedBodiesDecompressToTheTextBody) {
  const util::HttpAnswer plain = Serve("");
  ASSERT_EQ(plain.status, 200u);
  const util::HttpAnswer gz = Serve("", {"gzip"});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(gz.body), plain.body);
  // The compressed body must be less than a fifth of the text, which the repeated names make easy
  // to reach.
  EXPECT_LT(gz.body.size() * 5, plain.body.size());
  const util::HttpAnswer zs = Serve("", {"zstd"});
  EXPECT_EQ(zs.Header("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(zs.body), plain.body);
  EXPECT_LT(zs.body.size() * 5, plain.body.size());
  EXPECT_EQ(Serve("", {"identity"}).Header("Content-Encoding"), "");
}

// A large uncompressed answer is encoded as it is written: its source gives
// the same bytes, in pieces, as encoding it at once, and says their number
// beforehand. Small and compressed answers carry their body whole.
TEST(ServeMetrics, LargeUncompressedBodiesComeInPiecesOfTheSameBytes) {
  const DescPtr bytes = NewDesc("node_network_receive_bytes_total", "h", {"device"});
  const DescPtr up = NewDesc("node_network_up", "h", {"device"});
  FuncCollector c([&](MetricSink& s) {
    // 30000 devices with two samples each are enough to get a source, whereas the 300 devices of
    // the fixture come as a whole body.
    for (int i = 0; i < 30000; ++i) {
      const std::string dev = "veth" + std::to_string(i);
      SendRaw(s, bytes, ValueType::kCounter, 1000.0 * i, {dev});
      SendRaw(s, up, ValueType::kGauge, i % 2, {dev});
    }
  });
  const std::string delimited =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  for (const std::string& accept : {std::string(), delimited}) {
    SCOPED_TRACE(accept);
    const util::HttpAnswer a = ServeMetrics({&c}, {accept, {}});
    // Everything below reads through the source, so the test stops here if there is none.
    ASSERT_NE(a.source, nullptr);
    EXPECT_EQ(a.body, "");
    std::string whole;
    if (accept.empty()) {
      // The expected bytes come from a second scrape, which is equal because the collector sends
      // the same values each time.
      EncodeText(Scrape({&c}), &whole);
    } else {
      EncodeProto(Scrape({&c}), ProtoEncoding::kDelimited, &whole);
    }
    // Read before the first piece is taken, since the size has to be known before the body is
    // sent.
    EXPECT_EQ(a.source->Size(), whole.size());
    std::string piece, joined;
    int pieces = 0;
    // Next fills piece with the next part, and an empty piece marks the end.
    for (a.source->Next(&piece); !piece.empty(); a.source->Next(&piece)) {
      joined += piece;
      ++pieces;
    }
    EXPECT_EQ(joined, whole);
    EXPECT_GT(pieces, 1);
    a.source->Next(&piece);
    EXPECT_EQ(piece, "");  // and stays at its end
  }
  const util::HttpAnswer gz = ServeMetrics({&c}, {"", {"gzip"}});
  EXPECT_EQ(gz.source, nullptr);
  // The plain answer is large as well and has an empty body, so WholeBody is needed to get its
  // text for the comparison.
  EXPECT_EQ(Gunzip(gz.body), util::WholeBody(ServeMetrics({&c}, {})));
}

TEST_F(Exposition, DelimitedProtobufDecodesToTheSameFamilies) {
  const util::HttpAnswer a = Serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited");
  std::vector<dto::MetricFamily> families;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(a.body.data()),
                                            static_cast<int>(a.body.size()));
  uint32_t size = 0;
  // Each message is preceded by its length as a varint. Reading the length fails at the end of the
  // body, which ends the loop.
  while (in.ReadVarint32(&size)) {
    // The limit stops the parser at the end of this message; without it, the parser would read on
    // into the following families. PopLimit lifts it again before the next length is read.
    const auto limit = in.PushLimit(static_cast<int>(size));
    families.emplace_back();
    ASSERT_TRUE(families.back().ParseFromCodedStream(&in));
    in.PopLimit(limit);
  }
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name(), "node_netstat_Tcp_InSegs");
  EXPECT_EQ(families[0].type(), dto::UNTYPED);
  ASSERT_EQ(families[0].metric_size(), 1);
  EXPECT_TRUE(families[0].metric(0).untyped().has_value());  // zero written explicitly
  EXPECT_EQ(families[1].name(), "node_network_receive_bytes_total");
  // COUNTER is the zero value of its enum, so the type alone would look right even if the field
  // had been left out.
  EXPECT_TRUE(families[1].has_type());
  EXPECT_EQ(families[1].type(), dto::COUNTER);
  EXPECT_EQ(families[1].help(), "Network device statistic receive_bytes.");
  ASSERT_EQ(families[1].metric_size(), 300);
  EXPECT_EQ(families[1].metric(0).label(0).name(), "device");
  EXPECT_EQ(families[1].metric(0).label(0).value(), "veth0");
  EXPECT_EQ(families[1].metric(1).label(0).value(), "veth1");
  // The third sample is veth10, not veth2, because the devices are sorted by bytes; its value is
  // 1000 times 10.
  EXPECT_EQ(families[1].metric(2).label(0).value(), "veth10");
  EXPECT_EQ(families[1].metric(2).counter().value(), 10000);
  EXPECT_EQ(families[2].type(), dto::GAUGE);
}

TEST_F(Exposition, ProtobufTextFormsParseBack) {
  for (const char* encoding : {"text", "compact-text"}) {
    const util::HttpAnswer a =
        Serve(std::string("application/vnd.google.protobuf;proto=io.prometheus.client."
                          "MetricFamily;encoding=") +
              encoding);
    // One message per line group; the families are separated by an empty line
    // (text) or a line end (compact).
    size_t start = 0;
    int parsed = 0;
    // In the code below sep just tells the two forms apart: an empty line ends a family in the
    // text form, a single line end in the compact one.
    const std::string sep = std::string(encoding) == "text" ? "}\n\n" : "\n";
    while (start < a.body.size()) {
      size_t end = a.body.find(sep == "\n" ? "\n" : "\n\n", start);
      // The last family needs its separator too, or the search for its end would fail here.
      ASSERT_NE(end, std::string::npos);
      dto::MetricFamily mf;
      ASSERT_TRUE(
          google::protobuf::TextFormat::ParseFromString(a.body.substr(start, end - start), &mf))
          << encoding;
      ++parsed;
      // Steps over the separator, one character or two, so that the next search starts at the next
      // family and not on the same line end.
      start = end + (sep == "\n" ? 1 : 2);
    }
    // Three is the number of families the fixture sends, so none was lost or split at a wrong
    // place.
    EXPECT_EQ(parsed, 3) << encoding;
  }
}

}  // namespace
}  // namespace corvane::prom
