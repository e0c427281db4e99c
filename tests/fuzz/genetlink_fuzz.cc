// Kernel bytes into the generic netlink decoders: the controller's family
// replies and the ethtool link modes dump. No input may crash, read past its
// buffer or loop without end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/ethtool_link_modes.h"
#include "kernel/genetlink.h"
#include "kernel/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  const std::span<const uint8_t> input(data, size);

  // The whole input as one datagram of a reply, every message decoded as
  // each kind it could be.
  const uint32_t seq = size >= kNetlinkHeaderLen ? LoadU32(input, 8) : 0;
  ReplyStream stream(seq, 0);
  (void)stream.Add(input, [](const NetlinkMessageView& m) -> corvane::util::Result<void> {
    (void)SplitGenlPayload(m.data);
    (void)DecodeGenlFamily(m.data);
    (void)DecodeLinkModesMessage(m.data);
    return {};
  });

  // The input as a single payload.
  (void)DecodeGenlFamily(input);
  (void)DecodeLinkModesMessage(input);
  return 0;
}
