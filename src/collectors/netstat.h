// netStatCollector: protocol counters from /proc/net/netstat, /proc/net/snmp and
// /proc/net/snmp6, one untyped metric node_netstat_<Protocol>_<Field> for every
// counter whose combined name the field pattern selects.
//
// The three files are read afresh at every scrape and merged: a protocol of snmp
// replaces the same protocol of netstat whole, and one of snmp6 replaces both.
// A failure of any file logs one error line, is reported to the sink and emits
// nothing; a value that is not a number is logged, reported and left out. The
// pattern is compiled once, at construction; the merge of the files' names and
// the pattern's verdict on each are kept with the descriptors, under a lock, so
// Collect may run for several scrapes at once.
#ifndef CORVANE_COLLECTORS_NETSTAT_H_
#define CORVANE_COLLECTORS_NETSTAT_H_

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/scrape.h"
#include "kernel/proc_net.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::collectors {

// Matched, by unanchored search, against "<Protocol>_<Field>".
inline constexpr std::string_view kDefaultNetStatFieldPattern =
    "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
    "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts|TCPOFOQueue|TCPRcvQDrop)|"
    "Tcp_(ActiveOpens|InSegs|OutSegs|OutRsts|PassiveOpens|RetransSegs|CurrEstab)|"
    "Udp6?_(InDatagrams|OutDatagrams|NoPorts|RcvbufErrors|SndbufErrors))$";

// Succeeds when `pattern` compiles as an RE2 expression; the failure names RE2's reason.
util::Result<void> CheckNetStatFieldPattern(std::string_view pattern);

class NetStatCollector : public Collector {
 public:
  // Reads below `procRoot`. The pattern must pass CheckNetStatFieldPattern; one
  // that does not selects nothing.
  explicit NetStatCollector(
      std::string procRoot = "/proc", std::string_view fieldPattern = kDefaultNetStatFieldPattern,
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger());

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // The rows of the three files: netstat's, snmp's, snmp6's.
  using Rows = std::array<std::vector<kernel::ProtocolRow>, 3>;

  // One of the three files of the scrape's namespace, read to its end into
  // `text` and split into `rows` ("net/snmp6" none where there is none).
  util::Result<void> Read(Scrape& scrape, std::string_view relative, std::string& text,
                          std::vector<kernel::ProtocolRow>& rows) const;

  // What to do with each value of the rows: the counters that survive the
  // merge, in the order of their names, each with its descriptor (null where
  // the pattern does not select it, so that the value is only judged).
  struct Emission {
    size_t file, row, field;
    prom::DescPtr desc;
  };
  struct Plan {
    // The rows' protocols and names it was made for, file by file.
    std::array<std::vector<std::vector<std::string>>, 3> layout;
    std::vector<Emission> emissions;
  };
  static bool SameLayout(const Plan& plan, const Rows& rows);
  Plan MakePlan(const Rows& rows) const;

  // Fixed after construction.
  const std::string procRoot_;
  const std::unique_ptr<const RE2> fieldPattern_;
  const logger::CollectorLogger& logger_;

  // The plan for the files' names, made again when they differ. The kernel's
  // names are fixed while it runs, so merging and matching them once is
  // enough; the values are still read at every scrape.
  util::Mutex planMutex_;
  Plan plan_ GUARDED_BY(planMutex_);
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_NETSTAT_H_
