// Builders of qdisc message payloads for tests: a tcmsg, TCA_KIND and the
// statistics attributes, laid out as the kernel lays them out (64-bit).
#ifndef CORVANE_TESTS_UNIT_KERNEL_QDISC_BYTES_H_
#define CORVANE_TESTS_UNIT_KERNEL_QDISC_BYTES_H_

#include <linux/gen_stats.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <string>

#include "netlink_bytes.h"

namespace corvane::kernel::testbytes {

// A 20-byte tcmsg, then the attributes.
inline Bytes TcMsg(int32_t ifindex, uint32_t handle, uint32_t parent, const Bytes& attrs = {}) {
  Bytes b = {0, 0, 0, 0};  // family, padding
  Put32(b, static_cast<uint32_t>(ifindex));
  Put32(b, handle);
  Put32(b, parent);
  Put32(b, 1);  // tcm_info: the reference count
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

inline Bytes Kind(const std::string& kind) { return Attr(TCA_KIND, Text(kind + '\0')); }

// struct gnet_stats_basic as a 64-bit kernel sends it: 16 bytes.
inline Bytes Basic(uint64_t bytes, uint32_t packets) {
  Bytes b = U64(bytes);
  Put32(b, packets);
  Put32(b, 0);
  return Attr(TCA_STATS_BASIC, b);
}

// struct gnet_stats_queue.
inline Bytes Queue(uint32_t qlen, uint32_t backlog, uint32_t drops, uint32_t requeues,
                   uint32_t overlimits) {
  Bytes b;
  for (uint32_t v : {qlen, backlog, drops, requeues, overlimits}) Put32(b, v);
  return Attr(TCA_STATS_QUEUE, b);
}

// struct tc_stats: bytes, packets, drops, overlimits, bps, pps, qlen, backlog, padded to 40.
inline Bytes OldStats(uint64_t bytes, uint32_t packets, uint32_t drops, uint32_t overlimits,
                      uint32_t qlen, uint32_t backlog) {
  Bytes b = U64(bytes);
  for (uint32_t v : {packets, drops, overlimits, 0u, 0u, qlen, backlog, 0u}) Put32(b, v);
  return Attr(TCA_STATS, b);
}

// A whole discipline with TCA_STATS2 and TCA_STATS, as a kernel sends it
// (TCA_STATS2 without the nested flag, as the kernel opens it).
inline Bytes Qdisc(int32_t ifindex, uint32_t handle, uint32_t parent, const std::string& kind,
                   uint64_t bytes, uint32_t packets, uint32_t drops) {
  return TcMsg(ifindex, handle, parent,
               Concat({Kind(kind),
                       Attr(TCA_STATS2, Concat({Basic(bytes, packets), Queue(0, 0, drops, 0, 0)})),
                       OldStats(bytes, packets, drops, 0, 0, 0)}));
}

}  // namespace corvane::kernel::testbytes

#endif  // CORVANE_TESTS_UNIT_KERNEL_QDISC_BYTES_H_
