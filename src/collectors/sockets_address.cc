/*
 * Writes a socket's address bytes as label text and decides which addresses are ambiguous without
 * an interface. AddressText picks the IPv4 or IPv6 writer, and both append to one string, so the
 * zone can simply follow. The IPv6 writer first finds the zero run to shorten, then walks the
 * groups around it.
 */
#include "collectors/sockets_address.h"

#include <sys/socket.h>

#include <charconv>
#include <cstddef>

namespace corvane::collectors {
namespace {

constexpr size_t kGroups = 8;

void AppendDecimal(std::string& out, unsigned value) {
  // Room enough because the callers pass single bytes, at most three digits.
  char buf[8];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void AppendDotted(std::string& out, const uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    AppendDecimal(out, bytes[i]);
  }
}

bool IsIpv4Mapped(const std::array<uint8_t, 16>& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// The first longest run of at least two zero groups: [start, start + length).
struct ZeroRun {
  // With no run found, start stays 8, an index the writing loop never reaches, so no "::" is
  // written.
  size_t start = kGroups;
  size_t length = 0;
};

ZeroRun LongestZeroRun(const std::array<uint16_t, kGroups>& groups, size_t count) {
  ZeroRun best;
  for (size_t i = 0; i < count;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < count && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs; a lone zero group is written as "0".
    if (end - i >= 2 && end - i > best.length) best = {i, end - i};
    i = end;
  }
  return best;
}

void AppendIpv6(std::string& out, const std::array<uint8_t, 16>& a) {
  const bool mapped = IsIpv4Mapped(a);
  // A mapped address writes its last two groups as dotted decimal.
  const size_t count = mapped ? 6 : kGroups;
  std::array<uint16_t, kGroups> groups{};
  for (size_t i = 0; i < kGroups; ++i) {
    groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  }
  const ZeroRun zeros = LongestZeroRun(groups, count);
  for (size_t i = 0; i < count;) {
    if (i == zeros.start) {
      out += "::";
      i += zeros.length;
      continue;
    }
    // The "::" already separates the group after it. For 2001:db8::1 the run is {2, 5}: groups 0
    // and 1 give "2001:db8", then "::", and group 7 adds "1" without a colon.
    if (i != 0 && i != zeros.start + zeros.length) out.push_back(':');
    char buf[4];
    const auto end = std::to_chars(buf, buf + sizeof buf, groups[i], 16).ptr;
    out.append(buf, end);
    ++i;
  }
  if (mapped) {
    // A mapped address has the run {0, 5}, so "::ffff" is out by now and 5 != 6 adds the colon
    // before the dotted part.
    if (zeros.start + zeros.length != count) out.push_back(':');
    AppendDotted(out, a.data() + 12);
  }
}

}  // namespace

bool NeedsZone(uint8_t family, const std::array<uint8_t, 16>& address) {
  if (family != AF_INET6) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return true;  // fe80::/10
  const unsigned scope = address[1] & 0x0f;
  return address[0] == 0xff && (scope == 1 || scope == 2);
}

std::string AddressText(uint8_t family, const std::array<uint8_t, 16>& address,
                        std::string_view zone) {
  std::string out;
  out.reserve(48);
  if (family == AF_INET6) {
    AppendIpv6(out, address);
  } else {
    AppendDotted(out, address.data());
  }
  if (!zone.empty()) {
    out.push_back('%');
    out.append(zone);
  }
  return out;
}

}  // namespace corvane::collectors
