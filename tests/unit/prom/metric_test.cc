/*
 * Checks the store that collectors fill with samples: descriptors and label texts outlive their
 * sender, equal label values stored shortly after one another share a set, and an error stays with
 * its own sample. Store turns strings into a set handle and Values reads that handle back through
 * the same Samples, so most checks are a round trip between the two.
 */
#include "prom/metric.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::prom {
namespace {

std::vector<std::string> Values(const Samples& s, LabelSet set) {
  const auto values = s.LabelValues(set);
  return {values.begin(), values.end()};
}

LabelSet Store(Samples& s, const std::vector<std::string>& values) {
  // The views point into the caller's strings, which need to live only until Labels returns.
  const std::vector<std::string_view> views(values.begin(), values.end());
  return s.Labels(views);
}

// Collectors build some descriptors and label texts afresh for each sample and
// drop them at once: the samples must not depend on them.
TEST(Samples, KeepTheirDescriptorsAndLabelValuesAfterTheSenderDropsThem) {
  Samples s;
  {
    const DescPtr desc = NewDesc("node_sockstat_TCP_inuse", "TCP sockets in use.", {"device"});
    std::string device = "eth0";
    // The braces copy device into a temporary vector that dies at the end of this statement, so a
    // set that kept the views would dangle from here on.
    s.Add(desc, ValueType::kGauge, 3, Store(s, {device}));
    device = "overwritten";
  }
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_EQ(s.DescOf(s[0]).FqName(), "node_sockstat_TCP_inuse");
  EXPECT_EQ(Values(s, s[0].labels), std::vector<std::string>{"eth0"});
  EXPECT_EQ(s[0].value, 3);
}

TEST(Samples, RecentEqualValuesShareOneSetAndKnowWhatTheyHold) {
  Samples s;
  EXPECT_EQ(Store(s, {}), 0u);
  const LabelSet eth0 = Store(s, {"eth0"});
  EXPECT_EQ(Store(s, {"eth0"}), eth0);
  // Both sets join to the same text, "eth0", so the number of values has to count too.
  EXPECT_NE(Store(s, {"eth0", ""}), eth0);
  EXPECT_EQ(Store(s, {"eth0"}), eth0);  // still among the last few
  for (const char* other : {"eth1", "eth2", "eth3", "eth4", "eth5"}) Store(s, {other});
  const LabelSet again = Store(s, {"eth0"});
  EXPECT_NE(again, eth0);  // stored again, with the same values
  EXPECT_EQ(Values(s, again), Values(s, eth0));
  EXPECT_EQ(Values(s, Store(s, {"eth0", ""})), (std::vector<std::string>{"eth0", ""}));

  struct Case {
    std::vector<std::string> values;
    bool valid, escaping;
  };
  // One value decides for its whole set: "ok" beside "back\slash" still needs escaping. The byte
  // \xff cannot occur in UTF-8, while é is a valid multi-byte character.
  const std::vector<Case> cases = {
      {{"eth0"}, true, false},     {{"eth\xff"}, false, false},
      {{"a\"b"}, true, true},      {{"ok", "back\\slash"}, true, true},
      {{"line\nend"}, true, true}, {{"é", ""}, true, false},
  };
  for (const Case& c : cases) {
    const LabelSet set = Store(s, c.values);
    EXPECT_EQ(Values(s, set), c.values);
    EXPECT_EQ(s.LabelsValid(set), c.valid) << c.values[0];
    EXPECT_EQ(s.LabelsNeedEscaping(set), c.escaping) << c.values[0];
  }
}

TEST(Samples, EachInvalidSampleReportsItsOwnError) {
  Samples s;
  const DescPtr d = NewDesc("d", "h", {});
  s.Add(d, ValueType::kGauge, 1);
  s.AddInvalid(d, util::Error("first"));
  s.Add(d, ValueType::kGauge, 2);
  s.AddInvalid(d, util::Error("second"));
  ASSERT_EQ(s.Size(), 4u);
  EXPECT_FALSE(s[0].invalid);
  EXPECT_EQ(s.ErrorOf(s[1]).Text(), "first");
  // The second error belongs to the fourth sample, so errors cannot be looked up by counting
  // samples.
  EXPECT_EQ(s.ErrorOf(s[3]).Text(), "second");
  EXPECT_EQ(s.DescCount(), 1u);
}

}  // namespace
}  // namespace corvane::prom
