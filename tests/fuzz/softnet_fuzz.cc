// Feeds arbitrary bytes to the softnet_stat parser: CPUs or a failure, never
// a crash, and never one CPU twice (that would be two series of one CPU).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "kernel/softnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cpus = corvane::kernel::ParseSoftnetStat(bytes, "/proc/net/softnet_stat");
  if (!cpus) return 0;
  std::set<uint32_t> seen;
  for (const corvane::kernel::SoftnetCpu& c : *cpus) {
    if (!seen.insert(c.cpu).second) __builtin_trap();
    if (c.backlogLen && !c.flowLimitCount) __builtin_trap();
  }
  return 0;
}
