// A bridge port's and a bond member's IFLA_INFO_SLAVE_DATA into their
// decoders. The first byte picks the input: 0 a bridge port's slave data, 1
// a bond member's, 2 a whole link payload (ifinfomsg and attributes) whose
// slave data goes to both. Seeds: the kernel's link messages of a bridge
// port, a bridge, veth, vxlan, macvlan and tun devices, and a bond member
// built from the UAPI constants (this kernel has no bonding driver).
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/link_info.h"
#include "kernel/link_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::kernel;
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)DecodeBridgePort(input);
      break;
    case 1:
      (void)DecodeBondMember(input);
      break;
    default:
      if (auto link = DecodeLinkMessage(input); link && link->linkInfo) {
        (void)DecodeBridgePort(link->linkInfo->slaveData);
        (void)DecodeBondMember(link->linkInfo->slaveData);
      }
  }
  return 0;
}
