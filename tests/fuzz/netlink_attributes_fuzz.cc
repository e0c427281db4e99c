// Attribute areas against every policy table: the walk, the checks and the
// typed reads must never read past the area or loop without end, however the
// lengths and nests are made. The first byte picks the table.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/attributes.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/ethtool_stats_std.h"
#include "kernel/genetlink.h"
#include "kernel/link_info.h"
#include "kernel/link_messages.h"
#include "kernel/neighbours.h"

namespace {

using namespace corvane::kernel;

// Walks every attribute that could be a nest as one, a few levels down.
void WalkNests(std::span<const uint8_t> area, int depth) {
  if (depth == 0) return;
  AttributeWalker walker(area);
  Attribute attr;
  while (walker.Next(&attr)) WalkNests(attr.data, depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const AttrPolicy* const policies[] = {
      &kLinkAttributePolicy,
      &kLinkInfoAttributePolicy,
      &kNeighbourAttributePolicy,
      &kGenlControlAttributePolicy,
      &kEthtoolHeaderAttributePolicy,
      &kEthtoolLinkModesAttributePolicy,
      &kEthtoolBitsetAttributePolicy,
      &kEthtoolStatsAttributePolicy,
      &kEthtoolStatsGroupAttributePolicy,
      &kEthtoolStatsBucketAttributePolicy,
      &kBridgePortAttributePolicy,
      &kBondMemberAttributePolicy,
  };
  const AttrPolicy& policy = *policies[data[0] % std::size(policies)];
  const std::span<const uint8_t> area(data + 1, size - 1);

  AttributeSlots<64> attrs;
  ParseAttributes(area, policy, &attrs);
  size_t sum = attrs.Clean() ? 1 : 0;
  for (uint16_t type = 0; type < 64; ++type) {
    sum += attrs.Bytes(type).size();
    sum += attrs.U8(type).value_or(0) + attrs.U16(type).value_or(0) + attrs.U32(type).value_or(0);
    sum += static_cast<size_t>(attrs.U64(type).value_or(0));
    sum += attrs.String(type).value_or("").size();
    // What the parse let through keeps its rule.
    const AttrRule* rule = policy.Rule(type);
    if (rule != nullptr && attrs.Has(type) && CheckAttribute(*rule, attrs.Bytes(type))) {
      __builtin_trap();
    }
  }
  WalkNests(area, 4);
  return sum == static_cast<size_t>(-1) ? 1 : 0;
}
