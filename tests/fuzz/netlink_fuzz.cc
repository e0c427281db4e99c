// Kernel bytes into the netlink receive side, the link and neighbour decoders
// and the class attributes built from a link: no input may crash, read past
// its buffer or loop without end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kernel/class_attributes.h"
#include "kernel/link_messages.h"
#include "kernel/neighbours.h"
#include "kernel/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  const std::span<const uint8_t> input(data, size);

  // The whole input as one datagram: checked, then every message decoded as
  // each kind it could be.
  ReplyStream stream(0, 0);
  const uint32_t seq = size >= kNetlinkHeaderLen ? LoadU32(input, 8) : 0;
  ReplyStream sameSeq(seq, 0);
  std::vector<LinkMessage> links;
  (void)sameSeq.Add(input, [&](const NetlinkMessageView& m) -> corvane::util::Result<void> {
    if (auto link = DecodeLinkMessage(m.data)) {
      (void)BuildInterfaceAttributes(*link, nullptr, nullptr);
      links.push_back(std::move(*link));
    }
    (void)DecodeLinkName(m.data);
    (void)DecodeNeighMessage(m.data);
    return {};
  });
  KeepLastOfEachIndex(links);
  (void)stream.Add(input, {});

  // The input cut into datagrams where the reader asks for more.
  ReplyReader reader(0, 0);
  size_t pos = 0;
  while (pos < size) {
    const size_t len = 1 + data[pos] % 64 * 16;
    const std::span<const uint8_t> datagram = input.subspan(pos, std::min(len, size - pos));
    pos += datagram.size();
    auto more = reader.Add(datagram);
    if (!more || !*more) break;
  }
  if (auto messages = std::move(reader).Finish()) {
    (void)DecodeLinkMessages(*messages);
    (void)DecodeNeighMessages(*messages);
  }

  // The input as a single payload.
  (void)DecodeLinkMessage(input);
  (void)DecodeLinkName(input);
  (void)DecodeNeighMessage(input);
  return 0;
}
