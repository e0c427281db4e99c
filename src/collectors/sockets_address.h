// Socket addresses as the label text of the sockets collector.
//
// IPv4 in dotted decimal; IPv6 in the canonical text of RFC 5952: lower-case
// hexadecimal groups without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) written as "::", and an IPv4-mapped
// address (::ffff:0:0/96) with its last 32 bits in dotted decimal
// ("::ffff:192.0.2.1"). An address whose meaning depends on the interface
// (IPv6 link-local unicast fe80::/10, and interface- or link-local multicast,
// ff01::/16 and ff02::/16 with any flags) takes the zone of RFC 4007 after a
// "%": the device's name, or its index where no name is known.
//
// Thread-safety: pure functions.
#ifndef CORVANE_COLLECTORS_SOCKETS_ADDRESS_H_
#define CORVANE_COLLECTORS_SOCKETS_ADDRESS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::collectors {

// Whether an address of `family` (AF_INET, AF_INET6) needs a zone to name it.
// An IPv4 address is in the first four bytes of `address`.
bool NeedsZone(uint8_t family, const std::array<uint8_t, 16>& address);

// The text of the address, with "%" and `zone` after it when `zone` is not
// empty. A family other than AF_INET6 is read as IPv4.
std::string AddressText(uint8_t family, const std::array<uint8_t, 16>& address,
                        std::string_view zone = {});

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SOCKETS_ADDRESS_H_
