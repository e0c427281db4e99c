/*
 * Reports per-CPU receive statistics, one series per CPU for each descriptor. The descriptors are
 * built once in the constructor and shared by all scrapes, while Collect reads the statistics anew
 * each time. The whole result is in hand before the first metric is sent, so a read that fails
 * emits no values for some CPUs and not for others.
 */
#include "collectors/softnet.h"

#include <charconv>
#include <utility>

#include "collectors/send.h"
#include "kernel/fs_root.h"
#include "kernel/softnet.h"

namespace corvane::collectors {
namespace {

// Gives the descriptors their common prefix and their single label, `cpu`; Collect must therefore
// pass exactly one label value with each.
prom::DescPtr CpuDesc(std::string_view name, std::string help) {
  return prom::NewDesc(prom::BuildFqName("node", "softnet", name), std::move(help), {"cpu"});
}

}  // namespace

// The help texts of the counters mention the 32-bit wrap because the values are passed on without
// being extended; backlog_len is a momentary length and has no such note.
SoftnetCollector::SoftnetCollector(std::string procRoot, const logger::CollectorLogger& logger)
    : procRoot_(std::move(procRoot)),
      logger_(logger),
      processed_(CpuDesc("processed_total",
                         "Packets processed by the CPU's network receive softirq, from "
                         "/proc/net/softnet_stat (32 bits, wraps).")),
      dropped_(CpuDesc("dropped_total",
                       "Packets dropped because the CPU's input backlog was full "
                       "(net.core.netdev_max_backlog), from /proc/net/softnet_stat (32 bits, "
                       "wraps).")),
      timesSqueezed_(CpuDesc("times_squeezed_total",
                             "Times the CPU's receive softirq stopped with work left, its budget "
                             "or time used up (net.core.netdev_budget, netdev_budget_usecs), from "
                             "/proc/net/softnet_stat (32 bits, wraps).")),
      receivedRps_(CpuDesc("received_rps_total",
                           "Times the CPU was woken by another to process packets steered to it "
                           "(RPS, RFS), from /proc/net/softnet_stat (32 bits, wraps).")),
      flowLimitCount_(CpuDesc("flow_limit_count_total",
                              "Packets dropped by the flow limit of the CPU's input backlog, from "
                              "/proc/net/softnet_stat (32 bits, wraps).")),
      backlogLen_(CpuDesc("backlog_len",
                          "Packets waiting in the CPU's input and process backlog queues, from "
                          "/proc/net/softnet_stat.")) {}

void SoftnetCollector::Collect(Scrape& /*scrape*/, prom::MetricSink& sink) {
  auto cpus = kernel::ReadSoftnetStat(procRoot_);
  if (!cpus) {
    // Only a missing file is "absent": a missing proc root is a failure.
    if (util::IsNotExist(cpus.error()) && kernel::ExamineProcRoot(procRoot_)) {
      // Reached only when the root itself passes examination, so the file alone is absent. The
      // sink is not told of a failure, and the scrape goes on without these metrics.
      logger_.Debug("softnet statistics not found, skipping", {{"error", cpus.error()}});
      return;
    }
    logger_.Error("failed to read softnet statistics", {{"error", cpus.error()}});
    sink.ReportFailure();
    return;
  }
  for (const kernel::SoftnetCpu& cpu : *cpus) {
    // to_chars writes no terminating null, so the label's end comes from the returned pointer: CPU
    // 12 gives a view of two characters. The view borrows `text` and is valid only within this
    // pass of the loop.
    char text[16];
    const std::string_view label(text, std::to_chars(text, text + sizeof text, cpu.cpu).ptr);
    // A double holds every 32-bit value exactly, so the cast loses nothing.
    const auto send = [&](const prom::DescPtr& desc, prom::ValueType type, uint32_t value) {
      SendMetric(sink, logger_, desc, type, static_cast<double>(value), {label});
    };
    send(processed_, prom::ValueType::kCounter, cpu.processed);
    send(dropped_, prom::ValueType::kCounter, cpu.dropped);
    send(timesSqueezed_, prom::ValueType::kCounter, cpu.timeSqueezed);
    send(receivedRps_, prom::ValueType::kCounter, cpu.receivedRps);
    // An absent column sends no series at all, which keeps "not offered by this kernel" apart from
    // a real 0; a column that holds 0 is sent.
    if (cpu.flowLimitCount) send(flowLimitCount_, prom::ValueType::kCounter, *cpu.flowLimitCount);
    // A gauge, unlike the others, because the queue length falls as well as rises.
    if (cpu.backlogLen) send(backlogLen_, prom::ValueType::kGauge, *cpu.backlogLen);
  }
}

}  // namespace corvane::collectors
