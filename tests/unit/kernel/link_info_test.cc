/*
 * Checks the decoding of two kinds of per-link data: the state of a bridge port and the condition
 * of a bond member. Both decoders take a bare run of attributes, without a message header around
 * it. They pass over attributes they don't need, check the size of those they do, and report a
 * malformed run before a missing attribute. The tests build such data in the shape the kernel
 * sends and compare either the fields or the exact error text.
 */
#include "kernel/link_info.h"

#include <gtest/gtest.h>
#include <linux/if_bonding.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>

#include <optional>
#include <string>
#include <vector>

#include "netlink_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;

// What the kernel sends of a port besides its state (br_port_fill_attrs).
Bytes PortExtras() {
  // Leaves the state out on purpose of the callers: placed before a state it is data to step over,
  // and alone it is the case of a missing state.
  return Concat({Attr(IFLA_BRPORT_PRIORITY, U16(32)), Attr(IFLA_BRPORT_COST, U32(2)),
                 Attr(IFLA_BRPORT_MODE, U8(0)), Attr(IFLA_BRPORT_ID, U16(0x8001))});
}

TEST(DecodeBridgePort, EveryStateAndEveryFault) {
  // The kernel's states run from 0 to 4. The 9 is none of them and must come back unchanged, so
  // code that uses the state needs an answer for unknown values.
  for (int state : {BR_STATE_DISABLED, BR_STATE_LISTENING, BR_STATE_LEARNING, BR_STATE_FORWARDING,
                    BR_STATE_BLOCKING, 9}) {
    auto port = DecodeBridgePort(
        Concat({PortExtras(), Attr(IFLA_BRPORT_STATE, U8(static_cast<uint8_t>(state)))}));
    ASSERT_TRUE(port) << port.error().Text();
    EXPECT_EQ(port->state, state);
  }
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  // RawAttr(12, ...) claims 12 bytes while 4 of header and 1 of data are there. In the last case
  // the state has been read correctly before the 2 stray bytes, and the result is still an error:
  // the data counts only if its end is clean.
  const std::vector<Case> cases = {
      {"no state", PortExtras(), "bridge port data has no state"},
      {"nothing at all", {}, "bridge port data has no state"},
      {"an oversized state", Attr(IFLA_BRPORT_STATE, U16(3)),
       "bridge port data has an invalid attribute"},
      {"an empty state", Attr(IFLA_BRPORT_STATE, {}), "bridge port data has an invalid attribute"},
      {"a state past the end", RawAttr(12, IFLA_BRPORT_STATE, U8(3)),
       "bridge port data has an invalid attribute"},
      {"a short tail after the state", Concat({Attr(IFLA_BRPORT_STATE, U8(3)), Bytes(2, 0)}),
       "bridge port data has an invalid attribute"},
  };
  for (const Case& c : cases) {
    auto port = DecodeBridgePort(c.data);
    ASSERT_FALSE(port) << c.name;
    EXPECT_EQ(port.error().Text(), c.want) << c.name;
  }
}

// A member's slave data as bond_slave_fill_slave_info writes it.
Bytes Member(uint8_t state, uint8_t mii, std::optional<uint32_t> failures) {
  // Leaves the failure count out altogether when `failures` is empty, which differs from sending a
  // count of 0.
  Bytes b =
      Concat({Attr(IFLA_BOND_SLAVE_STATE, U8(state)), Attr(IFLA_BOND_SLAVE_MII_STATUS, U8(mii))});
  if (failures) b = Concat({b, Attr(IFLA_BOND_SLAVE_LINK_FAILURE_COUNT, U32(*failures))});
  return Concat({b, Attr(IFLA_BOND_SLAVE_PERM_HWADDR, Bytes{2, 0, 0, 0, 0, 1}),
                 Attr(IFLA_BOND_SLAVE_QUEUE_ID, U16(0)),
                 Attr(IFLA_BOND_SLAVE_AD_AGGREGATOR_ID, U16(1))});
}

// In the kernel's numbering 0 stands for the good case: BOND_STATE_ACTIVE and BOND_LINK_UP are
// both 0, so reading either as a plain boolean would turn its meaning round.
TEST(DecodeBondMember, TheKernelsInvertedValuesInPlainWords) {
  struct Case {
    std::string name;
    Bytes data;
    bool backup;
    bool miiUp;
    uint8_t mii;
    std::optional<uint32_t> failures;
  };
  // A link counts as up in BOND_LINK_UP alone. The passing states, failing and coming back, give
  // miiUp false, and miiStatus keeps the raw value to tell them from down. A failure count of
  // 0xffffffff must survive as a number and not be taken for a missing one.
  const std::vector<Case> cases = {
      {"active and up", Member(BOND_STATE_ACTIVE, BOND_LINK_UP, 0), false, true, BOND_LINK_UP, 0},
      {"backup and up", Member(BOND_STATE_BACKUP, BOND_LINK_UP, 4), true, true, BOND_LINK_UP, 4},
      {"active, link failing", Member(BOND_STATE_ACTIVE, BOND_LINK_FAIL, 1), false, false,
       BOND_LINK_FAIL, 1},
      {"backup and down", Member(BOND_STATE_BACKUP, BOND_LINK_DOWN, 7), true, false, BOND_LINK_DOWN,
       7},
      {"coming back", Member(BOND_STATE_BACKUP, BOND_LINK_BACK, 0xffffffff), true, false,
       BOND_LINK_BACK, 0xffffffff},
      {"no failure count", Member(BOND_STATE_ACTIVE, BOND_LINK_UP, std::nullopt), false, true,
       BOND_LINK_UP, std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = DecodeBondMember(c.data);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(m->backup, c.backup) << c.name;
    EXPECT_EQ(m->miiUp, c.miiUp) << c.name;
    EXPECT_EQ(m->miiStatus, c.mii) << c.name;
    // Compares optionals, so a missing count does not equal a count of 0.
    EXPECT_EQ(m->linkFailures, c.failures) << c.name;
  }
}

TEST(DecodeBondMember, TruncatedOversizedAndMissingAttributes) {
  // Both are valid with the value 0, meaning up and active, so a case that includes them fails
  // because of what it adds or omits.
  const Bytes mii = Attr(IFLA_BOND_SLAVE_MII_STATUS, U8(0));
  const Bytes state = Attr(IFLA_BOND_SLAVE_STATE, U8(0));
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  // The failure count must be exactly 4 bytes; 2 and 8 are both refused. The attribute that claims
  // 40 bytes is the only MII status in its data, yet the error names the invalid attribute and not
  // a missing status. RawAttr(2, 9) states a length below the 4 bytes of its own header, a length
  // no walk can step by, so it must end as an error.
  const std::vector<Case> cases = {
      {"no state", mii, "bond member data has no state"},
      {"no MII status", state, "bond member data has no MII status"},
      {"an oversized state", Concat({Attr(IFLA_BOND_SLAVE_STATE, U32(1)), mii}),
       "bond member data has an invalid attribute"},
      {"an oversized MII status", Concat({state, Attr(IFLA_BOND_SLAVE_MII_STATUS, U16(0))}),
       "bond member data has an invalid attribute"},
      {"a truncated failure count",
       Concat({state, mii, Attr(IFLA_BOND_SLAVE_LINK_FAILURE_COUNT, U16(1))}),
       "bond member data has an invalid attribute"},
      {"an oversized failure count",
       Concat({state, mii, Attr(IFLA_BOND_SLAVE_LINK_FAILURE_COUNT, U64(1))}),
       "bond member data has an invalid attribute"},
      {"an attribute past the end", Concat({state, RawAttr(40, IFLA_BOND_SLAVE_MII_STATUS, U8(0))}),
       "bond member data has an invalid attribute"},
      {"an attribute length below its header", Concat({state, mii, RawAttr(2, 9)}),
       "bond member data has an invalid attribute"},
  };
  for (const Case& c : cases) {
    auto m = DecodeBondMember(c.data);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::kernel
