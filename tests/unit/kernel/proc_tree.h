// Test helpers: a temporary /proc-like tree of fixture files, and a flattening
// of a scrape's samples.
#ifndef CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_
#define CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "prom/metric.h"

namespace corvane::procfs_test {

class ProcTree {
 public:
  ProcTree() {
    static std::atomic<int> next{0};
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("proc_tree_" + std::to_string(::getpid()) + "_" + std::to_string(next++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~ProcTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  std::string root() const { return root_.string(); }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  // Writes `content` to <root>/<rel>, creating the folders on the way.
  void Write(const std::string& rel, const std::string& content) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(root_ / rel); }

 private:
  std::filesystem::path root_;
};

struct Got {
  std::string name;
  std::string help;
  prom::ValueType type;
  double value;
  bool operator==(const Got&) const = default;
};

inline void PrintTo(const Got& g, std::ostream* os) {
  *os << g.name << "{help=\"" << g.help << "\" type=" << static_cast<int>(g.type) << "} "
      << g.value;
}

// Runs one Collect and returns its samples in emission order.
inline std::vector<Got> CollectAll(prom::Metric& collector) {
  prom::MetricSink sink;
  collector.Collect(sink);
  std::vector<Got> out;
  for (const auto& m : sink.metrics()) {
    EXPECT_EQ(m.error, nullptr);
    out.push_back({m.desc->fqName(), m.desc->help(), m.type, m.value});
  }
  return out;
}

}  // namespace corvane::procfs_test

#endif  // CORVANE_TESTS_UNIT_KERNEL_PROC_TREE_H_
