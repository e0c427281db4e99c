// Feeds arbitrary bytes to the sockstat parser: a table or a failure, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/sockstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = corvane::kernel::ParseSockstat(bytes, "/proc/net/sockstat");
  (void)s;
  return 0;
}
