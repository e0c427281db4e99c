// Kernel bytes into the netlink receive side and the link and neighbour
// decoders: no input may crash, read past its buffer or loop without end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "kernel/link_messages.h"
#include "kernel/neighbours.h"
#include "kernel/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  const std::span<const uint8_t> input(data, size);

  // The whole input as one datagram: split, check, validate, decode.
  auto messages = SplitMessages(input);
  if (messages) {
    (void)CheckMessages(*messages);
    (void)ExpectMore(*messages);
    (void)DecodeLinkMessages(*messages);
    (void)DecodeNeighMessages(*messages);
    const uint32_t seq = messages->empty() ? 0 : messages->front().seq;
    (void)FinishReplies(*messages, seq, 0);
  }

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
  (void)std::move(reader).Finish();

  // The input as a single payload.
  (void)DecodeLinkMessage(input);
  (void)DecodeNeighMessage(input);
  return 0;
}
