/*
 * Checks how a scrape turns samples into families. Test collectors push raw samples into a
 * MetricSink, and Scrape returns the stored samples, the families and the errors. A family does
 * not hold its samples but lists their positions in the shared sample store, already sorted. A
 * sample that breaks a rule becomes an error and is left out of its family, while the other
 * samples are kept.
 */
#include "prom/gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_collector.h"

namespace corvane::prom {
namespace {

// Reduces the errors to their texts, so that a test can compare the whole list, its order and its
// length at once.
std::vector<std::string> ErrorTexts(const Gathered& g) {
  std::vector<std::string> out;
  for (const auto& e : g.errors) out.push_back(e.Text());
  return out;
}

// Runs one scrape over a single collector made from f. The collector is gone when this returns, so
// the result has to stand without it.
Gathered GatherFrom(std::function<void(MetricSink&)> f) {
  FuncCollector c(std::move(f));
  return Scrape({&c});
}

TEST(Gather, EveryValidationRuleNamesTheMetric) {
  const DescPtr arp = NewDesc("node_arp_entries", "ARP entries by device", {"device"});
  const DescPtr arpOtherHelp = NewDesc("node_arp_entries", "other help", {"device"});
  const DescPtr plain = NewDesc("x", "h", {});
  const DescPtr bad = NewDesc("bad name", "h", {});
  struct Case {
    std::string name;
    std::function<void(MetricSink&)> collect;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate",
       [&](MetricSink& s) {
         // The first sample stays and the second is the one reported, which the value 2 in the
         // expected text shows.
         SendRaw(s, arp, ValueType::kGauge, 1, {"eth0"});
         SendRaw(s, arp, ValueType::kGauge, 2, {"eth0"});
       },
       R"(collected metric "node_arp_entries" { label:{name:"device" value:"eth0"} )"
       R"(gauge:{value:2}} was collected before with the same name and label values)"},
      {"duplicate stored again",
       [&](MetricSink& s) {
         // Five other devices come between the two samples for eth0, so comparing a sample with
         // just the one before it would not find the repeat.
         SendRaw(s, arp, ValueType::kGauge, 1, {"eth0"});
         for (const char* d : {"eth1", "eth2", "eth3", "eth4", "eth5"}) {
           SendRaw(s, arp, ValueType::kGauge, 1, {d});
         }
         SendRaw(s, arp, ValueType::kGauge, 2, {"eth0"});
       },
       R"(collected metric "node_arp_entries" { label:{name:"device" value:"eth0"} )"
       R"(gauge:{value:2}} was collected before with the same name and label values)"},
      {"help",
       [&](MetricSink& s) {
         // The help text seen first counts for the family; the later descriptor is reported
         // against it, although its device is new.
         SendRaw(s, arp, ValueType::kGauge, 1, {"eth0"});
         SendRaw(s, arpOtherHelp, ValueType::kGauge, 1, {"eth1"});
       },
       R"(collected metric node_arp_entries label:{name:"device" value:"eth1"} gauge:{value:1} )"
       R"(has help "other help" but should have "ARP entries by device")"},
      {"counter",
       [&](MetricSink& s) {
         // The first sample also fixes the type of the family, here Counter, and the gauge after
         // it is refused.
         SendRaw(s, plain, ValueType::kCounter, 1);
         SendRaw(s, plain, ValueType::kGauge, 2.5);
       },
       "collected metric x gauge:{value:2.5} should be a Counter"},
      {"untyped",
       [&](MetricSink& s) {
         // The large value shows the number format in error texts: 1e6 is written as 1e+06.
         SendRaw(s, plain, ValueType::kUntyped, 1);
         SendRaw(s, plain, ValueType::kCounter, 1e6);
       },
       "collected metric x counter:{value:1e+06} should be Untyped"},
      {"utf8", [&](MetricSink& s) { SendRaw(s, arp, ValueType::kGauge, 1, {"eth\xff"}); },
       R"(collected metric "node_arp_entries" { label:{name:"device" value:"eth\xff"} )"
       R"(gauge:{value:1}} has a label named "device" whose value is not utf8: "eth\xff")"},
      {"descriptor", [&](MetricSink& s) { SendRaw(s, bad, ValueType::kGauge, 1); },
       R"(error collecting metric Desc{fqName: "bad name", help: "h", constLabels: {}, )"
       R"(variableLabels: {}}: "bad name" is not a valid metric name)"},
      {"invalid metric", [&](MetricSink& s) { s.SendInvalid(plain, util::Error("cannot read")); },
       R"(error collecting metric Desc{fqName: "x", help: "h", constLabels: {}, )"
       R"(variableLabels: {}}: cannot read)"},
      {"cardinality", [&](MetricSink& s) { SendRaw(s, arp, ValueType::kGauge, 1, {}); },
       R"(error collecting metric Desc{fqName: "node_arp_entries", help: "ARP entries by )"
       R"(device", constLabels: {}, variableLabels: {device}}: inconsistent label )"
       R"(cardinality: expected 1 label values but got 0)"},
  };
  for (const auto& c : cases) {
    const Gathered g = GatherFrom(c.collect);
    // Comparing with a list of one also proves that no rule reports the same sample a second time.
    EXPECT_EQ(ErrorTexts(g), std::vector<std::string>{c.error}) << c.name;
  }
}

TEST(Gather, ErrorsKeepCollectionOrderAndJoinAsOneText) {
  const DescPtr d = NewDesc("d", "h", {"k"});
  const Gathered g = GatherFrom([&](MetricSink& s) {
    SendRaw(s, d, ValueType::kGauge, 1, {"a"});
    SendRaw(s, d, ValueType::kGauge, 1, {"a"});
    // A new label value, but the wrong type for a family that began as a gauge; its error must
    // follow that of the duplicate sent before it.
    SendRaw(s, d, ValueType::kCounter, 1, {"b"});
  });
  ASSERT_EQ(g.errors.size(), 2u);
  EXPECT_EQ(JoinErrors(g.errors),
            "2 error(s) occurred:\n"
            "* collected metric \"d\" { label:{name:\"k\" value:\"a\"} gauge:{value:1}} was "
            "collected before with the same name and label values\n"
            "* collected metric d label:{name:\"k\" value:\"b\"} counter:{value:1} should be a "
            "Gauge");
  // A single error is given as it is; the heading with the count and the bullets appear from two
  // errors on.
  EXPECT_EQ(JoinErrors({util::Error("only one")}), "only one");
}

TEST(Gather, SortsFamiliesAndSamplesAndLeavesOutEmptyFamilies) {
  const DescPtr z = NewDesc("z_family", "h", {"device"});
  const DescPtr a = NewDesc("a_family", "h", {"b", "a"});
  const DescPtr empty = NewDesc("m_family", "h", {"device"});
  FuncCollector first([&](MetricSink& s) {
    // eth10 is expected before eth2 although it is sent later, because the values are compared as
    // bytes and not as numbers.
    SendRaw(s, z, ValueType::kGauge, 1, {"eth2"});
    SendRaw(s, z, ValueType::kGauge, 2, {"eth10"});
    // 0xc3 begins a two-byte UTF-8 character that never ends, so the sample is refused. It is the
    // only one of m_family, which therefore disappears from the result and leaves one error.
    SendRaw(s, empty, ValueType::kGauge, 3, {"\xc3"});
  });
  FuncCollector second([&](MetricSink& s) {
    // Sorted by the value of label "a" first: label names order the comparison.
    SendRaw(s, a, ValueType::kGauge, 1, {"1", "y"});
    SendRaw(s, a, ValueType::kGauge, 2, {"2", "x"});
  });
  const Gathered g = Scrape({&first, &second});
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].Name(), "a_family");
  // The sample with the value 2 comes first because its label "a" is "x", before "y", although its
  // label "b" is the greater one.
  EXPECT_EQ(g.samples[g.families[0].samples[0]].value, 2);
  EXPECT_EQ(g.families[1].Name(), "z_family");
  EXPECT_EQ(g.samples.LabelValues(g.samples[g.families[1].samples[0]])[0], "eth10");
  EXPECT_EQ(g.errors.size(), 1u);
}

// Byte order, whatever the values share: long common starts, a value that is
// the start of another, the empty value, values stored twice.
TEST(Gather, OrdersLabelValuesByTheirBytes) {
  const DescPtr d = NewDesc("d", "h", {"device"});
  // Several values share their first eight bytes, so an order that looked no further than those
  // could not tell them apart.
  const std::vector<std::string> sent = {"abcdefgh2", "abcdefgh10",   "abcdefgh", "b",
                                         "",          "abcdefgh\x01", "veth1",    "veth0"};
  const Gathered g = GatherFrom([&](MetricSink& s) {
    double v = 0;
    for (const std::string& value : sent) SendRaw(s, d, ValueType::kGauge, ++v, {value});
  });
  ASSERT_TRUE(g.errors.empty());
  ASSERT_EQ(g.families.size(), 1u);
  std::vector<std::string> order;
  // The entries are positions in the sample store, so the labels are fetched through g.samples.
  for (uint32_t i : g.families[0].samples)
    order.emplace_back(g.samples.LabelValues(g.samples[i])[0]);
  // The shorter value comes before those it begins. After the common start, the byte 0x01 is less
  // than "1", and "1" is less than "2".
  EXPECT_EQ(order, (std::vector<std::string>{"", "abcdefgh", "abcdefgh\x01", "abcdefgh10",
                                             "abcdefgh2", "b", "veth0", "veth1"}));
}

TEST(Gather, SameValuesUnderOtherLabelNamesAreNotDuplicates) {
  const DescPtr byDevice = NewDesc("n", "h", {"device"});
  const DescPtr byIface = NewDesc("n", "h", {"iface"});
  const Gathered g = GatherFrom([&](MetricSink& s) {
    // Both descriptors belong to the family "n". The label name is part of what makes a sample
    // unique, so the second sample is kept and just the third repeats the first.
    SendRaw(s, byDevice, ValueType::kGauge, 1, {"eth0"});
    SendRaw(s, byIface, ValueType::kGauge, 2, {"eth0"});
    SendRaw(s, byDevice, ValueType::kGauge, 3, {"eth0"});
  });
  ASSERT_EQ(g.errors.size(), 1u);
  ASSERT_EQ(g.families.size(), 1u);
  // Positions 0 and 1 are the two samples kept, ordered by device before iface.
  EXPECT_EQ(g.families[0].samples, (std::vector<uint32_t>{0, 1}));
}

// Collectors emit every statistic of one device together, so families arrive
// interleaved; each must still be sorted and checked for duplicates on its own,
// also when it lists the same devices as the family before it.
TEST(Gather, InterleavedFamiliesAreSortedAndDeduplicatedEachOnItsOwn) {
  const DescPtr a = NewDesc("a", "h", {"device"});
  const DescPtr b = NewDesc("b", "h", {"device"});
  std::vector<std::string> devices = {"eth1", "eth0", "eth1"};
  // Holds devices by reference, so changing the list further down changes what the next scrape
  // sends. The counter v is local and starts again with each scrape.
  FuncCollector c([&](MetricSink& s) {
    double v = 0;
    for (const std::string& d : devices) {
      // Two samples are sent per device, so the third device gets the values 5 and 6, which the
      // expected error texts name.
      SendRaw(s, a, ValueType::kGauge, ++v, {d});
      SendRaw(s, b, ValueType::kGauge, ++v, {d});
    }
  });
  const Gathered first = Scrape({&c});
  EXPECT_EQ(ErrorTexts(first),
            (std::vector<std::string>{
                R"(collected metric "a" { label:{name:"device" value:"eth1"} gauge:{value:5}} )"
                R"(was collected before with the same name and label values)",
                R"(collected metric "b" { label:{name:"device" value:"eth1"} gauge:{value:6}} )"
                R"(was collected before with the same name and label values)"}));
  ASSERT_EQ(first.families.size(), 2u);
  // Family a owns the even positions and b the odd ones. eth0 was sent second, so its positions 2
  // and 3 come before 0 and 1 of eth1.
  EXPECT_EQ(first.families[0].samples, (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(first.families[1].samples, (std::vector<uint32_t>{3, 1}));

  // The next scrape finds more devices than the last one left room for.
  devices = {"eth3", "eth2", "eth1", "eth0"};
  // The same collector runs again: no duplicate may be left over from the first scrape, in which
  // eth1 and eth0 were already seen.
  const Gathered second = Scrape({&c});
  EXPECT_TRUE(second.errors.empty());
  ASSERT_EQ(second.samples.Size(), 8u);
  // Four devices sent in falling order give the positions 1, 3, 5, 7 for b, and sorting turns them
  // round.
  EXPECT_EQ(second.families[1].samples, (std::vector<uint32_t>{7, 5, 3, 1}));
}

}  // namespace
}  // namespace corvane::prom
