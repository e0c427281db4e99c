// Kernel bytes into the reader of link announcements: any datagram, never a
// crash or a read past its end, and never more indices than link messages fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kernel/link_notifications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::kernel::LinkChanges changes;
  corvane::kernel::ReadLinkChanges(std::span<const uint8_t>(data, size), &changes);
  // A link message takes its 16-byte header and a 16-byte ifinfomsg.
  if (changes.indices.size() > size / 32) std::abort();
  return 0;
}
