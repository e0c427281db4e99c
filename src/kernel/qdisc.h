// Queueing discipline messages of rtnetlink (RTM_NEWQDISC): decoding from
// bytes, the texts tc gives handles and parents, and the dump.
//
// A message's payload is a 20-byte tcmsg (interface index, handle, parent)
// and its attributes, checked once against kQdiscAttributePolicy: TCA_KIND,
// and the statistics in TCA_STATS2 (TCA_STATS_BASIC, TCA_STATS_PKT64,
// TCA_STATS_QUEUE) or, from kernels or disciplines without it, the older
// struct tc_stats in TCA_STATS. The kernel caps the basic packet count at
// 2^32 - 1 and then adds the full count as TCA_STATS_PKT64; the queue's
// counters (drops, requeues, overlimits) are 32 bits wide and wrap.
//
// Failures read "rtnetlink QdiscMessage is invalid or too short" (shorter
// than its tcmsg), "rtnetlink QdiscMessage has an invalid attribute" (an
// attribute area that does not walk cleanly, or a known attribute of the
// wrong size) and "rtnetlink QdiscMessage has no kind".
//
// Thread-safety: pure functions; DumpQdiscs uses only the connection given.
#ifndef CORVANE_KERNEL_QDISC_H_
#define CORVANE_KERNEL_QDISC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/attributes.h"
#include "kernel/netlink.h"
#include "util/result.h"

namespace corvane::kernel {

inline constexpr size_t kTcMsgLen = 20;

// The tcmsg of a discipline.
struct QdiscHeader {
  int32_t ifindex = 0;
  uint32_t handle = 0;  // major:minor, the minor always 0 for a discipline
  uint32_t parent = 0;  // TC_H_ROOT, TC_H_INGRESS or a class id
};

// What one message says of its discipline's statistics; each absent where
// the message has no attribute that carries it.
struct QdiscStats {
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> packets;
  std::optional<uint32_t> drops;
  std::optional<uint32_t> requeues;  // not in the older TCA_STATS
  std::optional<uint32_t> overlimits;
  std::optional<uint32_t> qlen;     // packets
  std::optional<uint32_t> backlog;  // bytes

  bool operator==(const QdiscStats&) const = default;
};

struct QdiscMessage {
  QdiscHeader header;
  std::string_view kind;  // "htb", "pfifo_fast", ...: a view into the payload
  QdiscStats stats;
};

// The rules of the qdisc attribute space and of TCA_STATS2's.
extern const AttrPolicy kQdiscAttributePolicy;
extern const AttrPolicy kQdiscStatsAttributePolicy;

// Decodes the tcmsg alone, so that a caller can pass over a discipline
// before its attributes are walked.
util::Result<QdiscHeader> DecodeQdiscHeader(std::span<const uint8_t> payload);

// Decodes the payload of one qdisc message.
util::Result<QdiscMessage> DecodeQdiscMessage(std::span<const uint8_t> payload);

// A handle or class id as tc prints it, held in place.
struct TcIdText {
  std::array<char, 12> bytes{};  // "ffff:ffff" at most
  uint8_t size = 0;

  std::string_view View() const { return {bytes.data(), size}; }
};

// A discipline's handle as tc prints it: the major in hexadecimal and a
// colon ("1:", "ffff:", "0:" for a default one).
TcIdText FormatQdiscHandle(uint32_t handle);

// A class id as tc prints a discipline's parent: "root", "none" for 0,
// "maj:" (minor 0), ":min" (major 0) or "maj:min", both in hexadecimal
// (the ingress and clsact parent is "ffff:fff1").
TcIdText FormatTcClassId(uint32_t id);

// Takes the payload of one qdisc message, valid during the call only.
using QdiscPayloadHandler = std::function<util::Result<void>(std::span<const uint8_t> payload)>;

// Dumps the visible disciplines of every device over `conn` (what plain
// `tc qdisc show` lists: TCA_DUMP_INVISIBLE is not asked for) and hands each
// message's payload to `take` as it is received; a failure of `take` ends the
// dump with it.
util::Result<void> DumpQdiscs(RtnlConn& conn, const QdiscPayloadHandler& take);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_QDISC_H_
