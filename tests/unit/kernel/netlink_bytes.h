// Builders of netlink bytes for tests: attributes, link and neighbour payloads,
// messages and datagrams, all in host byte order and padded as the kernel pads.
#ifndef CORVANE_TESTS_UNIT_KERNEL_NETLINK_BYTES_H_
#define CORVANE_TESTS_UNIT_KERNEL_NETLINK_BYTES_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvane::kernel::testbytes {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  const size_t at = b.size();
  b.resize(at + 2);
  std::memcpy(b.data() + at, &v, 2);
}
inline void Put32(Bytes& b, uint32_t v) {
  const size_t at = b.size();
  b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}
inline void Put64(Bytes& b, uint64_t v) {
  const size_t at = b.size();
  b.resize(at + 8);
  std::memcpy(b.data() + at, &v, 8);
}
inline void Pad4(Bytes& b) { b.resize((b.size() + 3) & ~size_t{3}); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One attribute with its true length; padded to 4 bytes.
inline Bytes Attr(uint16_t type, const Bytes& data) {
  Bytes b;
  b.reserve(4 + data.size() + 3);
  Put16(b, static_cast<uint16_t>(4 + data.size()));
  Put16(b, type);
  b.insert(b.end(), data.begin(), data.end());
  Pad4(b);
  return b;
}

// An attribute header claiming `length`, followed by `data` as it is.
inline Bytes RawAttr(uint16_t length, uint16_t type, const Bytes& data = {}) {
  Bytes b;
  b.reserve(4 + data.size());
  Put16(b, length);
  Put16(b, type);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes U8(uint8_t v) { return Bytes{v}; }
inline Bytes U16(uint16_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
inline Bytes U64(uint64_t v) {
  Bytes b;
  Put64(b, v);
  return b;
}

// A nested attribute (NLA_F_NESTED set in the type) around `attrs`.
inline Bytes Nested(uint16_t type, const Bytes& attrs) {
  return Attr(static_cast<uint16_t>(type | 0x8000), attrs);
}

// Counters 1, 2, 3, ... (plus `base`) in `count` fields of 64 or 32 bits.
inline Bytes Counters64(size_t count, uint64_t base = 0) {
  Bytes b;
  for (size_t i = 0; i < count; ++i) Put64(b, base + i + 1);
  return b;
}
inline Bytes Counters32(size_t count, uint32_t base = 0) {
  Bytes b;
  for (size_t i = 0; i < count; ++i) Put32(b, base + static_cast<uint32_t>(i) + 1);
  return b;
}

// A 16-byte ifinfomsg for `index`, then the attributes.
inline Bytes LinkPayload(int32_t index, const Bytes& attrs = {}) {
  Bytes b;
  b.reserve(16 + attrs.size());
  b.push_back(0);  // family
  b.push_back(0);
  Put16(b, 1);  // ARPHRD_ETHER
  Put32(b, static_cast<uint32_t>(index));
  Put32(b, 0x1003);  // flags
  Put32(b, 0);
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// A link payload with these ifinfomsg flags and device type.
inline Bytes LinkPayloadWith(int32_t index, uint32_t flags, uint16_t type, const Bytes& attrs) {
  Bytes b = LinkPayload(index, attrs);
  std::memcpy(b.data() + 2, &type, 2);
  std::memcpy(b.data() + 8, &flags, 4);
  return b;
}

// A 4-byte genlmsghdr, then the attributes.
inline Bytes GenlBytes(uint8_t command, uint8_t version, const Bytes& attrs = {}) {
  Bytes b = {command, version, 0, 0};
  b.reserve(4 + attrs.size());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// A 12-byte ndmsg, then the attributes.
inline Bytes NeighPayload(uint8_t family, int32_t index, uint16_t state, const Bytes& attrs = {}) {
  Bytes b;
  b.push_back(family);
  b.resize(4);
  Put32(b, static_cast<uint32_t>(index));
  Put16(b, state);
  b.push_back(0);  // flags
  b.push_back(1);  // type
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// One message with its true length, padded to 4 bytes.
inline Bytes Message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid,
                     const Bytes& payload) {
  Bytes b;
  b.reserve(16 + payload.size() + 3);
  Put32(b, static_cast<uint32_t>(16 + payload.size()));
  Put16(b, type);
  Put16(b, flags);
  Put32(b, seq);
  Put32(b, pid);
  b.insert(b.end(), payload.begin(), payload.end());
  Pad4(b);
  return b;
}

}  // namespace corvane::kernel::testbytes

#endif  // CORVANE_TESTS_UNIT_KERNEL_NETLINK_BYTES_H_
