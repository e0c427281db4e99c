/*
 * Checks the decoders of SIOCETHTOOL replies, the buffer that bounds the kernel's writes, and the
 * ioctl itself. The decoder tests build each reply from the kernel's structs plus the variable
 * part that follows them. Where a reply states its own count, the needed length is derived from
 * that count, and a shorter reply is an error that gives both sizes. The last two tests need a
 * real kernel: one provokes EFAULT at the end of the buffer, the other asks about loopback and
 * about devices that don't exist.
 */
#include "kernel/ethtool_stats.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/ethtool_stats_std.h"
#include "netlink_bytes.h"

namespace corvane::kernel {
namespace {

using namespace testbytes;

// Copies the object's memory as it is, so T has to be trivially copyable. A flexible array at the
// end of a struct is not part of sizeof and has to be appended by the caller.
template <typename T>
Bytes BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Bytes(p, p + sizeof value);
}

// A NUL-padded 32-byte name, or `name` as it is when it fills the field.
Bytes Name32(const std::string& name) {
  // The zero fill supplies the padding and the NUL. A name of 32 bytes or more overwrites all of
  // it and leaves no NUL.
  Bytes b(kEthtoolNameLen, 0);
  std::memcpy(b.data(), name.data(), std::min(name.size(), b.size()));
  return b;
}

TEST(DecodeDriverInfo, EachTextUpToItsNul) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  std::strcpy(info.driver, "veth");
  std::strcpy(info.version, "1.0");
  std::memset(info.fw_version, 'f', sizeof info.fw_version);  // no NUL: all 32 bytes
  std::strcpy(info.bus_info, "0000:00:03.0");
  std::strcpy(info.erom_version, "not read");
  info.n_stats = 10;
  auto got = DecodeDriverInfo(BytesOf(info));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->driver, "veth");
  EXPECT_EQ(got->version, "1.0");
  EXPECT_EQ(got->firmwareVersion, std::string(32, 'f'));
  EXPECT_EQ(got->busInfo, "0000:00:03.0");

  // The struct is 196 bytes: the 4-byte command, five texts of 32 bytes, 12 reserved bytes and
  // five 4-byte numbers, so 4 + 160 + 12 + 20.
  auto shorter = DecodeDriverInfo(Bytes(100, 0));
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Text(), "ethtool driver information has 100 bytes, want: 196");
}

TEST(DecodeStatCount, TheCountOrNoneWhenTheSetIsLeftOut) {
  ethtool_sset_info header{};
  header.cmd = ETHTOOL_GSSET_INFO;
  // The mask has one bit per string set, and the reply holds one u32 count for each bit that is
  // set.
  header.sset_mask = uint64_t{1} << ETH_SS_STATS;
  const Bytes withCount = Concat({BytesOf(header), U32(9)});
  EXPECT_EQ(DecodeStatCount(withCount).value(), 9u);
  header.sset_mask = 0;  // the driver has no statistics
  // The 9 is still in the reply, but the mask decides: with its bit cleared the count is 0.
  EXPECT_EQ(DecodeStatCount(Concat({BytesOf(header), U32(9)})).value(), 0u);

  struct Case {
    Bytes reply;
    std::string want;
  };
  // The header takes 16 bytes and one count 4 more. At 12 bytes the header itself is cut; at 18
  // the header is whole and its mask asks for a count that ends at byte 20.
  const std::vector<Case> cases = {
      {Bytes(12, 0), "ethtool string set information has 12 bytes, want: at least 16"},
      {Bytes(withCount.begin(), withCount.begin() + 18),
       "ethtool string set information has 18 bytes, want: at least 20"},
  };
  for (const Case& c : cases) {
    auto got = DecodeStatCount(c.reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Takes `len` apart from the names, so that a test can state a count that is larger or smaller
// than the number of names that follow.
Bytes StringsReply(const std::vector<std::string>& names, uint32_t len) {
  ethtool_gstrings header{};
  header.cmd = ETHTOOL_GSTRINGS;
  header.string_set = ETH_SS_STATS;
  header.len = len;
  // 12 bytes are the three u32 fields of the header; the names start right after them.
  Bytes b(reinterpret_cast<const uint8_t*>(&header),
          reinterpret_cast<const uint8_t*>(&header) + 12);
  for (const std::string& n : names) b = Concat({b, Name32(n)});
  return b;
}

TEST(DecodeStatNames, NamesUpToTheirNulAndShortReplies) {
  const std::string full(32, 'x');  // fills its field: no NUL
  auto got = DecodeStatNames(StringsReply({"peer_ifindex", "rx_queue_0_drops", full, ""}, 4));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"peer_ifindex", "rx_queue_0_drops", full, ""}));
  // The kernel's count stands, however much room there was.
  EXPECT_EQ(DecodeStatNames(StringsReply({"a", "b", "c"}, 2)).value(),
            (std::vector<std::string>{"a", "b"}));

  struct Case {
    Bytes reply;
    std::string want;
  };
  // The needed size is 12 + 32 * len. A count of 3 needs 108 bytes, while two names give 76. A
  // count of 0xffffffff needs 137438953452, which does not fit in 32 bits, so the size must be
  // computed in 64.
  const std::vector<Case> cases = {
      {Bytes(8, 0), "ethtool string set has 8 bytes, want: at least 12"},
      {StringsReply({"a", "b"}, 3), "ethtool string set has 76 bytes, want: at least 108"},
      {StringsReply({}, 0xffffffff),
       "ethtool string set has 12 bytes, want: at least 137438953452"},
  };
  for (const Case& c : cases) {
    auto names = DecodeStatNames(c.reply);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().Text(), c.want);
  }
}

TEST(DecodeStatValues, TheKernelsCountOfValues) {
  const Bytes reply = Concat({U32(ETHTOOL_GSTATS), U32(3), U64(7), U64(0), U64(~uint64_t{0})});
  // Starts with five old values to show that the decoder replaces the contents: three values must
  // remain, neither appended nor followed by old ones.
  std::vector<uint64_t> values = {1, 2, 3, 4, 5};
  ASSERT_TRUE(DecodeStatValues(reply, &values));
  EXPECT_EQ(values, (std::vector<uint64_t>{7, 0, ~uint64_t{0}}));
  // A count of 0 gives an empty list even though 8 more bytes follow.
  ASSERT_TRUE(DecodeStatValues(Concat({U32(ETHTOOL_GSTATS), U32(0), U64(7)}), &values));
  EXPECT_TRUE(values.empty());

  // Two values need 8 + 2 * 8 = 24 bytes, and the reply has 16.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(4, 0), "ethtool statistics have 4 bytes, want: at least 8"},
      {Concat({U32(ETHTOOL_GSTATS), U32(2), U64(7)}),
       "ethtool statistics have 16 bytes, want: at least 24"},
  };
  for (const auto& [bytes, want] : cases) {
    auto decoded = DecodeStatValues(bytes, &values);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), want);
  }
}

// The kernel's copy to user memory stops at the guard page: write(2) from it
// is refused with EFAULT, as SIOCETHTOOL's copy past a grown count is.
TEST(GuardedBuffer, EndsAtAPageNoCopyCanReach) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  GuardedBuffer buffer;
  // One buffer serves all four sizes, growing past a 4096-byte page, shrinking and growing again.
  // None of them is a multiple of the page size, so the room must be placed to end, not to start,
  // at a page boundary.
  for (size_t bytes : {size_t{8}, size_t{4100}, size_t{20}, size_t{70000}}) {
    auto room = buffer.Reserve(bytes);
    ASSERT_TRUE(room) << room.error().Text();
    ASSERT_EQ(room->size(), bytes);
    std::memset(room->data(), 0xab, room->size());  // all of it is writable
    // The last byte can be read by the kernel and the next one can't. Going through write(2) turns
    // the bad access into an error code; touching that byte directly would kill the test with a
    // signal. The few bytes written fit in the pipe, so nobody needs to read them.
    EXPECT_EQ(write(fds[1], room->data() + room->size() - 1, 1), 1);
    errno = 0;
    EXPECT_EQ(write(fds[1], room->data() + room->size(), 1), -1) << bytes;
    EXPECT_EQ(errno, EFAULT) << bytes;
  }
  close(fds[0]);
  close(fds[1]);
}

// Loopback has no driver information, a missing device is ENODEV: both
// without root, in the test's own namespace.
TEST(EthtoolIoctl, LoopbackAndAMissingDevice) {
  auto io = EthtoolIoctl::Open();
  ASSERT_TRUE(io) << io.error().Text();
  auto lo = io->GetDriverInfo("lo");
  ASSERT_FALSE(lo);
  EXPECT_TRUE(IsUnsupported(lo.error())) << lo.error().Text();
  EXPECT_EQ(lo.error().Text(), "ETHTOOL_GDRVINFO on \"lo\": operation not supported");

  // At 13 characters this name fits an interface name field, unlike the 27-character one below.
  // Both end as ENODEV, so callers handle one error for a device that can't exist and one that
  // doesn't.
  auto missing = io->GetStatCount("corvane-none0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_device)) << missing.error().Text();
  auto tooLong = io->GetDriverInfo("a-name-longer-than-ifnamsiz");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(std::errc::no_such_device));
  // A vanished device must not pass for a changed statistics count, which is a different
  // condition.
  EXPECT_FALSE(IsCountChange(missing.error()));
}

}  // namespace
}  // namespace corvane::kernel
