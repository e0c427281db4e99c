/*
 * Runs the softnet collector on a net/softnet_stat file written into a temporary proc tree and
 * compares its samples, metric types, failure flag and log records. CollectFrom does one
 * collection with a sink of its own and copies out what the tests look at, including the errors
 * found when the samples are organized. The tests cover the long and the short column layout, then
 * a broken file, a missing file and a missing proc root.
 */
#include "collectors/softnet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proc_tree.h"
#include "prom/gather.h"
#include "prom/metric.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using test::ProcTree;
using test::RecordingLogger;

// "<family>{cpu}" -> value, and the type of each family.
struct Collected {
  std::map<std::string, double> values;
  std::map<std::string, prom::ValueType> types;
  // What prom::Organize reports about the samples as a set. A repeated series has to be looked for
  // here, because in the values map a second sample simply replaces the first.
  std::vector<std::string> gatherErrors;
  bool failed = false;
};

Collected CollectFrom(SoftnetCollector& c) {
  prom::MetricSink sink;
  c.Collect(sink);
  Collected out;
  out.failed = sink.Failed();
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    const std::string& name = samples.DescOf(m).FqName();
    // Reads the first label without a check, so each sample must carry at least one, the CPU.
    out.values[name + "{" + std::string(samples.LabelValues(m)[0]) + "}"] = m.value;
    out.types[name] = m.type;
  }
  // Comes after the loop because TakeSamples takes the samples out of the sink, and the reference
  // above must not be used after that.
  for (const util::Error& e : prom::Organize(sink.TakeSamples()).errors) {
    out.gatherErrors.push_back(e.Text());
  }
  return out;
}

// Linux 7.3's fifteen columns, CPU 1 offline: the CPU number is column 13,
// and the last column, the same on every line, would make one series of all.
constexpr char kFifteenColumns[] =
    "0000000a 00000001 00000002 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000003 00000004 00000005 00000000 00000000 00000005\n"
    "ffffffff 00000011 00000012 00000000 00000000 00000000 00000000 00000000 00000000 "
    "00000013 00000014 00000015 00000002 00000010 00000005\n";

TEST(SoftnetCollector, SixFamiliesPerCpuOneSeriesEach) {
  ProcTree tree;
  tree.Write("net/softnet_stat", kFifteenColumns);
  RecordingLogger log;
  SoftnetCollector c(tree.Root(), log.Logger());
  const Collected got = CollectFrom(c);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.gatherErrors, std::vector<std::string>{});
  // The columns are hexadecimal: 0000000a gives 10, 00000011 gives 17, and ffffffff gives
  // 4294967295, the largest value of a column. Columns 1, 2, 3, 10, 11 and 12 are served. The
  // second line carries label 2, taken from column 13, and not its own position 1.
  EXPECT_EQ(got.values, (std::map<std::string, double>{
                            {"node_softnet_processed_total{0}", 10},
                            {"node_softnet_dropped_total{0}", 1},
                            {"node_softnet_times_squeezed_total{0}", 2},
                            {"node_softnet_received_rps_total{0}", 3},
                            {"node_softnet_flow_limit_count_total{0}", 4},
                            {"node_softnet_backlog_len{0}", 5},
                            {"node_softnet_processed_total{2}", 4294967295.0},
                            {"node_softnet_dropped_total{2}", 17},
                            {"node_softnet_times_squeezed_total{2}", 18},
                            {"node_softnet_received_rps_total{2}", 19},
                            {"node_softnet_flow_limit_count_total{2}", 20},
                            {"node_softnet_backlog_len{2}", 21},
                        }));
  for (const auto& [name, type] : got.types) {
    // The backlog length can fall again, so it is the one gauge; the other five families only
    // count up.
    EXPECT_EQ(type, name == "node_softnet_backlog_len" ? prom::ValueType::kGauge
                                                       : prom::ValueType::kCounter)
        << name;
  }
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

TEST(SoftnetCollector, AnOldKernelHasFourFamiliesNumberedByLine) {
  ProcTree tree;
  // Ten columns hold neither a CPU number nor the flow limit and backlog columns. The CPU is then
  // the line's position counted from 0, so the second line is CPU 1. Two lines with four families
  // make the 8 values below.
  tree.Write("net/softnet_stat",
             "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
             "00000000\n"
             "00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
             "00000000\n");
  SoftnetCollector c(tree.Root());
  const Collected got = CollectFrom(c);
  EXPECT_EQ(got.values.size(), 8u);
  EXPECT_EQ(got.values.at("node_softnet_processed_total{1}"), 2);
  EXPECT_EQ(got.types.count("node_softnet_flow_limit_count_total"), 0u);
  EXPECT_EQ(got.types.count("node_softnet_backlog_len"), 0u);
}

TEST(SoftnetCollector, AMalformedFileFailsAMissingOneIsAbsent) {
  ProcTree tree;
  // The third line is too short. The two good lines before it must not be served either.
  tree.Write("net/softnet_stat", std::string(kFifteenColumns) + "00000001 00000002\n");
  RecordingLogger log;
  SoftnetCollector c(tree.Root(), log.Logger());
  Collected got = CollectFrom(c);
  EXPECT_TRUE(got.failed);
  EXPECT_TRUE(got.values.empty());
  EXPECT_EQ(log.Records(), std::vector<std::string>{
                               "ERROR failed to read softnet statistics error=\"" +
                               tree.Path("net/softnet_stat") + ":3: 2 columns, want 10 or more\""});

  // The same collector and logger are used again, so the first record has to go before the second
  // is compared.
  log.Clear();
  tree.Remove("net/softnet_stat");
  // The file is looked for anew at each collection; its absence is now a debug record and no
  // failure.
  got = CollectFrom(c);
  EXPECT_FALSE(got.failed);
  EXPECT_TRUE(got.values.empty());
  EXPECT_EQ(log.Records(), std::vector<std::string>{
                               "DEBUG softnet statistics not found, skipping error=\"open " +
                               tree.Path("net/softnet_stat") + ": no such file or directory\""});

  // Without the proc root itself it is a failure.
  RecordingLogger rootless;
  // The open error is the same as for a missing file, but without a proc root it counts as an
  // error.
  SoftnetCollector gone("/nonexistent-proc-root", rootless.Logger());
  got = CollectFrom(gone);
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(rootless.Records(),
            std::vector<std::string>{"ERROR failed to read softnet statistics error=\"open "
                                     "/nonexistent-proc-root/net/softnet_stat: no such file or "
                                     "directory\""});
}

}  // namespace
}  // namespace corvane::collectors
