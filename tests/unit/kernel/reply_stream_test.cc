#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include "kernel/netlink.h"
#include "netlink_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;

constexpr uint32_t kSeq = 31;
constexpr uint32_t kPid = 8;

Bytes Link(uint16_t flags, uint32_t seq = kSeq) {
  return Message(RTM_NEWLINK, flags, seq, kPid, LinkPayload(1));
}
Bytes Done(uint16_t flags = 0, uint32_t seq = kSeq) {
  return Message(NLMSG_DONE, NLM_F_MULTI | flags, seq, kPid, U32(0));
}

// Datagrams in: the views handed out, how the reply ended, or the failure.
TEST(ReplyStream, HandsOutViewsOfEachCheckedDatagram) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    size_t wantMessages;
    bool wantInterrupted = false;
    std::string wantError = {};
  };
  const uint16_t multi = NLM_F_MULTI;
  const std::vector<Case> cases = {
      {"a dump in two datagrams", {Link(multi), Concat({Link(multi), Done()})}, 2},
      {"the flag on the final DONE only", {Concat({Link(multi), Done(NLM_F_DUMP_INTR)})}, 1, true},
      {"the flag on a message", {Link(multi | NLM_F_DUMP_INTR), Done()}, 1, true},
      {"nothing after the DONE", {Concat({Link(multi), Done(), Link(multi)})}, 1},
      {"a DONE of another request",
       {Link(multi), Done(0, kSeq - 1)},
       1,
       false,
       "netlink validate: mismatched sequence in netlink reply"},
      {"a bad message anywhere stops the whole datagram",
       {Concat({Link(multi), Link(multi, kSeq + 1)})},
       0,
       false,
       "netlink validate: mismatched sequence in netlink reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyStream stream(kSeq, kPid);
    size_t handed = 0;
    std::string failure;
    for (const Bytes& datagram : c.datagrams) {
      auto more = stream.Add(datagram, [&](const NetlinkMessageView& m) -> util::Result<void> {
        EXPECT_EQ(m.type, RTM_NEWLINK);
        EXPECT_EQ(m.data.size(), 16u);
        ++handed;
        return {};
      });
      if (!more) {
        failure = more.error().Text();
        break;
      }
      if (!*more) {
        EXPECT_TRUE(stream.Ended());
        break;
      }
    }
    EXPECT_EQ(failure, c.wantError);
    EXPECT_EQ(handed, c.wantMessages);
    EXPECT_EQ(stream.Interrupted(), c.wantInterrupted);
  }
}

TEST(ReplyStream, AHandlersFailureStopsTheDatagram) {
  ReplyStream stream(kSeq, kPid);
  size_t handed = 0;
  auto more = stream.Add(Concat({Link(NLM_F_MULTI), Link(NLM_F_MULTI), Done()}),
                         [&](const NetlinkMessageView&) -> util::Result<void> {
                           ++handed;
                           return util::SystemError(EBADMSG, "decode");
                         });
  ASSERT_FALSE(more);
  EXPECT_EQ(handed, 1u);
  EXPECT_TRUE(more.error().Is(std::errc::bad_message));
  // The datagram held the reply's end: nothing of it is left to read.
  EXPECT_TRUE(stream.Ended());

  ReplyStream errored(kSeq, kPid);
  auto refused = errored.Add(Message(NLMSG_ERROR, 0, kSeq, kPid,
                                     Concat({U32(static_cast<uint32_t>(-EBUSY)), Bytes(16, 0)})),
                             {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errored.Ended());
}

}  // namespace
}  // namespace corvane::kernel
