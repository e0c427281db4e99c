// The per-CPU receive backlog metrics of the real binary, compared with
// /proc/net/softnet_stat read before and after the scrape: every CPU row.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

// The service's options with these arguments.
CorvaneOptions WithArgs(std::vector<std::string> args) {
  CorvaneOptions o;
  o.args = std::move(args);
  return o;
}

// The columns of each family, counted from 0.
const std::vector<std::pair<std::string, size_t>> kCounters = {
    {"processed_total", 0},    {"dropped_total", 1},           {"times_squeezed_total", 2},
    {"received_rps_total", 9}, {"flow_limit_count_total", 10},
};

using Rows = std::map<std::string, std::vector<uint32_t>>;  // CPU -> columns

// The file as the namespace sees it; each row's CPU is column 13, or its position.
Rows ReadRows(const NetNs& ns) {
  std::istringstream in(ns.Sh("cat /proc/net/softnet_stat"));
  Rows out;
  size_t position = 0;
  for (std::string line; std::getline(in, line); ++position) {
    std::istringstream words(line);
    std::vector<uint32_t> columns;
    for (std::string w; words >> w;)
      columns.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
    out[std::to_string(columns.size() >= 13 ? columns[12] : position)] = columns;
  }
  return out;
}

TEST(SoftnetKernel, EveryCpuRowLiesBetweenTwoReadsOfTheFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  NetNs ns;
  CorvaneInstance c(ns, WithArgs({"--collectors=+softnet"}));
  const Rows before = ReadRows(ns);
  const Exposition e = c.Scrape();
  const Rows after = ReadRows(ns);
  ASSERT_FALSE(after.empty());

  for (const auto& [family, column] : kCounters) {
    const std::string name = "node_softnet_" + family;
    EXPECT_EQ(e.type.at(name), "counter");
    std::set<std::string> cpus;
    for (const Sample& s : e.Family(name)) {
      const std::string& cpu = s.labels.at("cpu");
      cpus.insert(cpu);
      ASSERT_TRUE(before.count(cpu) && after.count(cpu)) << name << " cpu " << cpu;
      // The columns are 32 bits wide and wrap: compared as distances from the first read.
      const uint32_t a = before.at(cpu)[column], b = after.at(cpu)[column];
      const uint32_t v = static_cast<uint32_t>(s.value);
      EXPECT_EQ(static_cast<double>(v), s.value) << name << " cpu " << cpu;
      EXPECT_LE(static_cast<uint32_t>(v - a), static_cast<uint32_t>(b - a))
          << name << " cpu " << cpu << ": " << a << " <= " << v << " <= " << b;
    }
    std::set<std::string> rows;
    for (const auto& [cpu, columns] : after) rows.insert(cpu);
    EXPECT_EQ(cpus, rows) << name;
  }
  // A gauge of the moment: one per CPU, where the kernel has the column.
  if (after.begin()->second.size() >= 12) {
    EXPECT_EQ(e.type.at("node_softnet_backlog_len"), "gauge");
    EXPECT_EQ(e.Family("node_softnet_backlog_len").size(), after.size());
  }
  // The scrape travelled over lo, so some CPU processed packets meanwhile.
  double processed = 0;
  for (const Sample& s : e.Family("node_softnet_processed_total")) processed += s.value;
  EXPECT_GT(processed, 0);
}

}  // namespace
}  // namespace corvane::test
