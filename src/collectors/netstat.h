// netStatCollector: protocol counters from /proc/net/netstat, /proc/net/snmp and
// /proc/net/snmp6, one untyped metric node_netstat_<Protocol>_<Field> for every
// counter whose combined name the field pattern selects.
//
// The three files are read afresh at every scrape and merged: a protocol of snmp
// replaces the same protocol of netstat whole, and one of snmp6 replaces both.
// A failure of any file logs one error line, is reported to the sink and emits
// nothing; a value that is not a number is logged, reported and left out. The
// pattern is compiled once, at construction, and its verdict on each
// protocol's field names is kept with the descriptors, under a lock, so Collect
// may run for several scrapes at once.
#ifndef CORVANE_COLLECTORS_NETSTAT_H_
#define CORVANE_COLLECTORS_NETSTAT_H_

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // One of the three files of the scrape's namespace ("net/snmp6" empty
  // where there is none).
  util::Result<kernel::ProtocolTable> Read(Scrape& scrape, std::string_view relative) const;

  // The descriptors of a protocol's fields, in the table's order, null where
  // the pattern does not select the field.
  const std::vector<prom::DescPtr>& ChoicesFor(const std::string& protocol,
                                               const kernel::FieldMap& fields)
      REQUIRES(choicesMutex_);

  // Fixed after construction.
  const std::string procRoot_;
  const std::unique_ptr<const RE2> fieldPattern_;
  const logger::CollectorLogger& logger_;

  // The pattern's verdict on a protocol's field names, kept with the names it
  // was made for and made again when they differ. The kernel's names are fixed
  // while it runs, so matching each once is enough; the values are still read
  // at every scrape.
  struct Choices {
    std::vector<std::string> names;
    std::vector<prom::DescPtr> descs;
  };
  util::Mutex choicesMutex_;
  std::unordered_map<std::string, Choices> choices_ GUARDED_BY(choicesMutex_);
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_NETSTAT_H_
