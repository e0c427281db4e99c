/*
 * Checks the text that EncodeText makes of a gathered scrape. Function collectors send raw
 * samples, Scrape organizes them into a Gathered, and the encoded result is compared byte for byte
 * with the expected text. The same expected text is also given to promtool, so a change to the
 * sample scrape has to be matched in kSampleText, and both tests then judge it.
 */
#include "prom/text_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "prom/gather.h"
#include "temp_dir.h"
#include "test_collector.h"

namespace corvane::prom {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A scrape that covers ordering, escaping and special values.
Gathered SampleScrape() {
  const DescPtr bytes = NewDesc("node_network_receive_bytes_total",
                                "Network device statistic receive_bytes.", {"device"});
  // The labels are declared out of alphabetical order on purpose. They are written as address,
  // adminstate, device, so each value has to move with its name: "eth0" is sent first and comes
  // out last.
  const DescPtr info = NewDesc("node_network_info",
                               "Non-numeric data from /sys/class/net/<iface>, value is always 1.",
                               {"device", "address", "adminstate"});
  const DescPtr segs = NewDesc("node_netstat_Tcp_InSegs", "Statistic TcpInSegs.", {});
  const DescPtr odd = NewDesc("test_values", "back\\slash and\nline end", {"v"});
  // Capturing the local descriptors by reference works because Scrape calls the function before
  // SampleScrape returns.
  FuncCollector c([&](MetricSink& s) {
    SendRaw(s, bytes, ValueType::kCounter, 0, {"eth2"});
    // The largest 64-bit unsigned integer rounds to 2^64 as a double, hence 1.8446744073709552e+19
    // in the expected text.
    SendRaw(s, bytes, ValueType::kCounter, 18446744073709551615.0, {"eth10"});
    SendRaw(s, bytes, ValueType::kCounter, 1234567, {"lo"});
    SendRaw(s, info, ValueType::kGauge, 1, {"eth0", "a\"b\\c\nd", "up"});
    SendRaw(s, segs, ValueType::kUntyped, 5);
    SendRaw(s, odd, ValueType::kGauge, kInf, {"a"});
    SendRaw(s, odd, ValueType::kGauge, -kInf, {"b"});
    SendRaw(s, odd, ValueType::kGauge, std::nan(""), {"c"});
    SendRaw(s, odd, ValueType::kGauge, -0.0, {"d"});
    SendRaw(s, odd, ValueType::kGauge, 0.00001, {"e"});
    SendRaw(s, odd, ValueType::kGauge, 2.5, {"f\"g\\h\ni"});
  });
  return Scrape({&c});
}

// Families are sorted by name, not by arrival: node_netstat_Tcp_InSegs is sent third and comes
// first. Samples are sorted by label text, so "eth10" precedes "eth2". Backslashes and newlines
// are escaped in help and label values alike, and quotes in label values too.
constexpr char kSampleText[] =
    "# HELP node_netstat_Tcp_InSegs Statistic TcpInSegs.\n"
    "# TYPE node_netstat_Tcp_InSegs untyped\n"
    "node_netstat_Tcp_InSegs 5\n"
    "# HELP node_network_info Non-numeric data from /sys/class/net/<iface>, value is always 1.\n"
    "# TYPE node_network_info gauge\n"
    "node_network_info{address=\"a\\\"b\\\\c\\nd\",adminstate=\"up\",device=\"eth0\"} 1\n"
    "# HELP node_network_receive_bytes_total Network device statistic receive_bytes.\n"
    "# TYPE node_network_receive_bytes_total counter\n"
    "node_network_receive_bytes_total{device=\"eth10\"} 1.8446744073709552e+19\n"
    "node_network_receive_bytes_total{device=\"eth2\"} 0\n"
    "node_network_receive_bytes_total{device=\"lo\"} 1.234567e+06\n"
    "# HELP test_values back\\\\slash and\\nline end\n"
    "# TYPE test_values gauge\n"
    "test_values{v=\"a\"} +Inf\n"
    "test_values{v=\"b\"} -Inf\n"
    "test_values{v=\"c\"} NaN\n"
    "test_values{v=\"d\"} 0\n"
    "test_values{v=\"e\"} 1e-05\n"
    "test_values{v=\"f\\\"g\\\\h\\ni\"} 2.5\n";

TEST(TextFormat, EncodesOrderedEscapedFamilies) {
  const Gathered g = SampleScrape();
  ASSERT_TRUE(g.errors.empty());
  std::string out;
  EncodeText(g, &out);
  EXPECT_EQ(out, kSampleText);
}

// Lines of every length come out whole and in order: thousands of samples, so
// that lines are written across many flushes of the encoder's buffer, a family
// name too long for the part of a line copied in one piece, and label values
// longer than that buffer, plain and with something to escape.
TEST(TextFormat, LinesOfAnyLengthComeOutWhole) {
  const std::string longName = "node_" + std::string(70, 'n');
  const DescPtr many = NewDesc(longName, "h", {"device"});
  // Declared as b, a but written as a, b, and the samples follow the written order: sorting by b
  // would put the line of x's, with a="2", before the line of y's.
  const DescPtr pair = NewDesc("pair", "h", {"b", "a"});
  const std::string huge(20000, 'x');
  const std::string hugeToEscape = std::string(10000, 'y') + "\"" + std::string(10000, 'y');
  std::vector<std::string> devices;
  // Starting at 10000 gives each name five digits, veth10000 to veth12999, so text order equals
  // the order of sending and the expected lines can be built in a plain loop.
  for (int i = 0; i < 3000; ++i) devices.push_back("veth" + std::to_string(10000 + i));
  FuncCollector c([&](MetricSink& s) {
    for (size_t i = 0; i < devices.size(); ++i) {
      SendRaw(s, many, ValueType::kCounter, static_cast<double>(i), {devices[i]});
    }
    // Sorts after every "veth" name because 'x' follows 'v', so its line ends the family.
    SendRaw(s, many, ValueType::kCounter, 7, {huge});
    SendRaw(s, pair, ValueType::kGauge, 1, {hugeToEscape, "1"});
    SendRaw(s, pair, ValueType::kGauge, 2, {huge, "2"});
  });
  std::string out;
  EncodeText(Scrape({&c}), &out);

  std::string want = "# HELP " + longName + " h\n# TYPE " + longName + " counter\n";
  for (size_t i = 0; i < devices.size(); ++i) {
    // The values stop at 2999, well below the change to exponents at 1e6, so std::to_string gives
    // the same digits as the encoder.
    want += longName + "{device=\"" + devices[i] + "\"} " + std::to_string(i) + "\n";
  }
  want += longName + "{device=\"" + huge + "\"} 7\n";
  want += "# HELP pair h\n# TYPE pair gauge\n";
  want +=
      "pair{a=\"1\",b=\"" + std::string(10000, 'y') + "\\\"" + std::string(10000, 'y') + "\"} 1\n";
  want += "pair{a=\"2\",b=\"" + huge + "\"} 2\n";
  EXPECT_EQ(out, want);
}

TEST(TextFormat, EmptyScrapeIsAnEmptyBody) {
  std::string out;
  EncodeText(Gathered{}, &out);
  EXPECT_EQ(out, "");
}

// promtool judges the exposition; its only findings may be the lint remarks on
// names that the service's metric names fix (camel case in netstat names).
TEST(TextFormat, PromtoolFindsNoFormatError) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const test::TempDir dir;
  const std::string path = dir.File("exposition.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << kSampleText;
  // Standard error is joined to standard output because popen reads only the latter, and remarks
  // on either stream have to reach the checks below.
  FILE* p = popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) output += buf;
  // Called only after reading to the end, so promtool is not cut off while writing. It returns a
  // wait status, from which WEXITSTATUS takes the exit code.
  const int status = pclose(p);
  const int rc = WEXITSTATUS(status);
  // promtool exits with 3 when it has lint remarks, so that code passes here and the loop below
  // decides which remarks are acceptable.
  EXPECT_TRUE(rc == 0 || rc == 3) << output;
  const std::set<std::string> allowed = {
      "node_netstat_Tcp_InSegs metric names should be written in 'snake_case' not 'camelCase'"};
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(allowed.count(line)) << line;
  }
}

}  // namespace
}  // namespace corvane::prom
