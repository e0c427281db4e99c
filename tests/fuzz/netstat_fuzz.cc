// Feeds arbitrary bytes to both protocol counter parsers: they must end in a
// table or a failure, never a crash. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/proc_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto t = corvane::kernel::ParseNetStats(bytes, "/proc/net/netstat");
    (void)t;
  } else {
    auto t = corvane::kernel::ParseSnmp6Stats(bytes);
    (void)t;
  }
  return 0;
}
