// Builders of inet_diag reply messages for tests: the 72-byte inet_diag_msg of
// one socket, then its attributes, in the kernel's byte orders (ports and
// addresses in network order, the rest in host order).
#ifndef CORVANE_TESTS_UNIT_KERNEL_INET_DIAG_BYTES_H_
#define CORVANE_TESTS_UNIT_KERNEL_INET_DIAG_BYTES_H_

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "netlink_bytes.h"

namespace corvane::kernel::testbytes {

struct InetSocket {
  uint8_t family = AF_INET;
  uint8_t state = 1;
  std::string source = "127.0.0.1";  // text for inet_pton of the family
  uint16_t sourcePort = 0;
  std::string destination;  // empty: the unspecified address
  uint16_t destinationPort = 0;
  uint32_t interface = 0;
  uint32_t receiveQueue = 0;
  uint32_t transmitQueue = 0;
};

inline std::array<uint8_t, 16> AddressBytes(uint8_t family, const std::string& text) {
  std::array<uint8_t, 16> out{};
  if (!text.empty()) inet_pton(family, text.c_str(), out.data());
  return out;
}

inline void PutPort(Bytes& b, uint16_t port) {
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
}

// The payload of one SOCK_DIAG_BY_FAMILY message.
inline Bytes InetDiagPayload(const InetSocket& s, const Bytes& attrs = {}) {
  Bytes b;
  b.push_back(s.family);
  b.push_back(s.state);
  b.push_back(0);  // timer
  b.push_back(0);  // retransmits
  PutPort(b, s.sourcePort);
  PutPort(b, s.destinationPort);
  const std::array<uint8_t, 16> src = AddressBytes(s.family, s.source);
  const std::array<uint8_t, 16> dst = AddressBytes(s.family, s.destination);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  Put32(b, s.interface);
  Put32(b, 0x1234);  // cookie
  Put32(b, 0);
  Put32(b, 0);  // expires
  Put32(b, s.receiveQueue);
  Put32(b, s.transmitQueue);
  Put32(b, 0);    // uid
  Put32(b, 777);  // inode
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// INET_DIAG_SKMEMINFO with `drops` in SK_MEMINFO_DROPS and the other counters 1, 2, ...
inline Bytes MemInfo(uint32_t drops, size_t counters = SK_MEMINFO_VARS) {
  Bytes data;
  for (size_t i = 0; i < counters; ++i) {
    Put32(data, i == SK_MEMINFO_DROPS ? drops : static_cast<uint32_t>(i + 1));
  }
  return Attr(7 /* INET_DIAG_SKMEMINFO */, data);
}

}  // namespace corvane::kernel::testbytes

#endif  // CORVANE_TESTS_UNIT_KERNEL_INET_DIAG_BYTES_H_
