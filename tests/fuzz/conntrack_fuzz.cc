// Feeds arbitrary bytes to the connection-tracking statistics parser: sums or a
// failure, never a crash (sums wrap instead of overflowing).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/conntrack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = corvane::kernel::ParseConntrackStatistics(bytes, "/proc/net/stat/nf_conntrack");
  (void)s;
  return 0;
}
