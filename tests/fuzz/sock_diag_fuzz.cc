// Kernel bytes into the inet_diag decoder and on into the sockets
// collector's tallies and address text: the whole input as one datagram of a
// dump, every message decoded and counted, then the input as a single
// payload and as an attribute area. No input may crash, read past its buffer
// or loop without end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "collectors/sockets_address.h"
#include "collectors/sockets_tally.h"
#include "kernel/attributes.h"
#include "kernel/netlink.h"
#include "kernel/sock_diag.h"

namespace {

using namespace corvane;

size_t TextOfKept(const collectors::PortTable& table) {
  size_t sum = 0;
  for (const collectors::PortSeries& s : table.TakeFirst(2).series) {
    sum += collectors::AddressText(s.key.family, s.key.address, s.key.zone != 0 ? "z" : "").size();
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  const std::span<const uint8_t> input(data, size);

  collectors::TcpTally tcp;
  collectors::UdpTally udp;
  const uint32_t seq = size >= kNetlinkHeaderLen ? LoadU32(input, 8) : 0;
  ReplyStream stream(seq, 0);
  (void)stream.Add(input, [&](const NetlinkMessageView& m) -> util::Result<void> {
    auto socket = DecodeInetDiagMessage(m.data);
    if (!socket) return {};
    tcp.Add(*socket);
    udp.Add(*socket);
    return {};
  });
  size_t sum = TextOfKept(tcp.listeners) + TextOfKept(udp.ports);

  if (auto socket = DecodeInetDiagMessage(input)) {
    sum += collectors::AddressText(socket->family, socket->source).size();
    sum += collectors::AddressText(socket->family, socket->destination).size();
  }

  AttributeSlots<64> attrs;
  ParseAttributes(input, kInetDiagAttributePolicy, &attrs);
  sum += attrs.Clean() ? 1 : 0;
  return sum == static_cast<size_t>(-1) ? 1 : 0;
}
