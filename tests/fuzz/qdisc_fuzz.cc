// Qdisc message payloads (a tcmsg and its attributes): the decoding and the
// texts of the handle and the parent must never read past the payload, and
// what decodes keeps the rules of its policy.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/qdisc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  const std::span<const uint8_t> payload(data, size);
  auto header = DecodeQdiscHeader(payload);
  auto message = DecodeQdiscMessage(payload);
  if (message && !header) __builtin_trap();
  if (!header) return 0;
  const size_t texts = FormatQdiscHandle(header->handle).View().size() +
                       FormatTcClassId(header->parent).View().size();
  if (texts > 2 * sizeof(TcIdText::bytes)) __builtin_trap();
  if (!message) return 0;
  if (message->kind.empty() || message->kind.size() > 15) __builtin_trap();
  if (message->stats.packets && !message->stats.bytes) __builtin_trap();
  return 0;
}
