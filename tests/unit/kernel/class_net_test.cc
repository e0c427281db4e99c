/*
 * Checks how network device directories are listed and how a device's attribute files become an
 * InterfaceAttributes value. The parsing tests pin the building blocks alone: trimming, number
 * parsing and the choice of which error numbers may be ignored. The listing and reading tests then
 * build a fake tree with SysfsTree, pass its Root() to the functions and compare values, error
 * text and error cause. Three outcomes are kept apart throughout: an attribute that is absent, one
 * that is present but parses to 0, and a failure that ends the read. The last tests compare
 * descriptor counts taken before and after the calls.
 */
#include "kernel/class_net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "process_state.h"
#include "sysfs_tree.h"

namespace corvane::kernel {
namespace {

using test::SysfsTree;

TEST(ClassNetParse, IntegersTakeTheirBaseFromThePrefixAndBadTextIsZero) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // A bare leading 0 means octal, so "010" is 8 and "08" is bad text because 8 is no octal digit.
  // Hex is read as a signed 64-bit value without wrapping, so "0xffffffffffffffff" is out of range
  // and gives 0, not -1. A caller can't tell a real "0" from bad text by the result.
  const std::vector<Case> cases = {
      {"1500", 1500},
      {"0x1003", 4099},
      {"0X1002", 4098},
      {"-1", -1},
      {"+7", 7},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},  // out of range
      {"0xffffffffffffffff", 0},
      {"", 0},
      {"up", 0},
      {"12abc", 0},
      {"0x", 0},
      {"08", 0},
      {"1 2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAttributeInt(c.text), c.want) << c.text;
}

TEST(ClassNetParse, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The trim has to work on whole UTF-8 characters, not on bytes. The pair c2 a0 decodes to a
  // no-break space and goes, while a0 alone decodes to nothing and stays. White space between
  // words is kept, as in "a b".
  const std::vector<Case> cases = {
      {"up\n", "up"},
      {" \t 42 \r\n\v\f", "42"},
      {"a b\n", "a b"},
      {"\n\n", ""},
      {"", ""},
      {"\xc2\xa0x\xc2\xa0", "x"},          // no-break space is white space
      {"\xe2\x80\x83x\xe3\x80\x80", "x"},  // em space, ideographic space
      {"x\xc3", "x\xc3"},                  // an invalid end stays
      {"\xa0x", "\xa0x"},                  // a lone continuation byte is no space
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAttributeText(c.in), c.want) << c.in;
}

TEST(ClassNetParse, OnlyMissingForbiddenAndInvalidFailuresAreIgnorable) {
  struct Case {
    int errnum;
    bool atOpen;
    bool atRead;
  };
  // EOPNOTSUPP is the one row where the two columns differ: it is ignorable from a read but not
  // from an open. ELOOP and EIO are ignorable in neither, which the device tests below rely on.
  const std::vector<Case> cases = {
      {ENOENT, true, true},   {EACCES, true, true},      {EPERM, true, true},
      {EINVAL, true, true},   {EOPNOTSUPP, false, true}, {EIO, false, false},
      {ENODEV, false, false}, {EAGAIN, false, false},    {ELOOP, false, false},
  };
  for (const auto& c : cases) {
    // The second argument tells whether the error came from a read (true) or from an open (false).
    EXPECT_EQ(IsIgnorableAttributeError(c.errnum, false), c.atOpen) << c.errnum;
    EXPECT_EQ(IsIgnorableAttributeError(c.errnum, true), c.atRead) << c.errnum;
  }
}

TEST(ClassNetList, DevicesAreTheNonRegularEntriesInByteOrder) {
  SysfsTree tree;
  // The order expected below compares bytes as unsigned values: 'B' (0x42) comes before 'd'
  // (0x64), and the name starting with 0xc3 comes last. A signed comparison would put that name
  // first, and a locale's order could place "Bond" after "bonding_masters".
  tree.AddDevice("eth0", {{"mtu", "1500\n"}});
  tree.AddDevice("Bond", {{"mtu", "1500\n"}});
  tree.AddDevice("\xc3\xa9th", {{"mtu", "1500\n"}});
  test::WriteFile(tree.ClassNet() + "/bonding_masters", "bond0\n");
  std::filesystem::create_directories(tree.ClassNet() + "/plaindir");
  // The target doesn't exist, yet the name is expected in the list, so an entry is judged by the
  // link itself and not by what it points to.
  SysfsTree::Link("../../nowhere", tree.ClassNet() + "/dangling");
  SysfsTree::MakeFifo(tree.ClassNet() + "/fifo");

  const auto names = ListClassNetDevices(tree.Root());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Bond", "dangling", "eth0", "fifo", "plaindir",
                                              "\xc3\xa9th"}));
}

TEST(ClassNetList, AnUnlistableDirectoryNamesItselfAndKeepsTheCause) {
  SysfsTree missing;
  // remove() deletes a directory only when it is empty, so this has to happen before any device is
  // added to the tree.
  std::filesystem::remove(missing.ClassNet());
  SysfsTree file;
  std::filesystem::remove(file.ClassNet());
  test::WriteFile(file.ClassNet(), "");
  SysfsTree loop;
  std::filesystem::remove(loop.ClassNet());
  // The target is relative to the link's own directory, so the link points at itself and resolving
  // it ends in ELOOP.
  SysfsTree::Link("net", loop.ClassNet());

  struct Case {
    // A reference, so the tree isn't copied. The three trees are declared before the table and so
    // outlive it.
    const SysfsTree& tree;
    std::string reason;
    std::errc cause;
  };
  const std::vector<Case> cases = {
      {missing, "no such file or directory", std::errc::no_such_file_or_directory},
      {file, "not a directory", std::errc::not_a_directory},
      {loop, "too many levels of symbolic links", std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& c : cases) {
    const auto names = ListClassNetDevices(c.tree.Root());
    ASSERT_FALSE(names);
    const std::string dir = c.tree.ClassNet();
    // The directory appears twice: once from the listing's own wrapper and once from the failed
    // open inside it. Wrapping must not hide the error code, which the next check looks up.
    EXPECT_EQ(names.error().Text(),
              "cannot access dir \"" + dir + "\": open " + dir + ": " + c.reason);
    EXPECT_TRUE(names.error().Is(c.cause)) << c.reason;
  }
}

TEST(ClassNetDeviceRead, KeepsTheTableAttributesParsedAndTrimmed) {
  SysfsTree tree;
  // The values mix number bases on purpose, to show that prefixes also count when a whole device
  // is read: "010" becomes 8, "0b100" becomes 4 and "0o7" becomes 7. The uevent and
  // gro_flush_timeout files have no counterpart in the expected value and must not disturb the
  // result.
  tree.AddDevice("eth0", {
                             {"addr_assign_type", "0\n"},
                             {"addr_len", "6\n"},
                             {"address", "02:00:00:00:00:01\n"},
                             {"broadcast", "ff:ff:ff:ff:ff:ff\n"},
                             {"carrier", "1\n"},
                             {"carrier_changes", "3\n"},
                             {"carrier_down_count", "1\n"},
                             {"carrier_up_count", "2\n"},
                             {"dev_id", "0x0\n"},
                             {"dormant", "0\n"},
                             {"duplex", "full\n"},
                             {"flags", "0x1003\n"},
                             {"ifalias", "  uplink to core \n"},
                             {"ifindex", "2\n"},
                             {"iflink", "2\n"},
                             {"link_mode", "0\n"},
                             {"mtu", "010\n"},
                             {"name_assign_type", "0b100\n"},
                             {"netdev_group", "0o7\n"},
                             {"operstate", "up\n"},
                             {"phys_port_id", "abc\n"},
                             {"phys_port_name", "p0\n"},
                             {"phys_switch_id", "sw\n"},
                             {"speed", "-1\n"},
                             {"tx_queue_len", "garbage\n"},
                             {"type", "\n"},
                             {"uevent", "INTERFACE=eth0\n"},
                             {"gro_flush_timeout", "0\n"},
                         });
  const std::string dev = tree.DeviceDir("eth0");
  std::filesystem::create_directories(dev + "/statistics");
  test::WriteFile(dev + "/statistics/rx_bytes", "5\n");

  const auto got = ReadClassNetDevice(tree.Root(), "eth0");
  ASSERT_TRUE(got) << got.error().Text();
  // The whole struct is compared at the end, so a field that is not set here must also be left at
  // its default by the reader.
  InterfaceAttributes want;
  want.name = "eth0";
  want.addr_assign_type = 0;
  want.addr_len = 6;
  want.address = "02:00:00:00:00:01";
  want.broadcast = "ff:ff:ff:ff:ff:ff";
  want.carrier = 1;
  want.carrier_changes = 3;
  want.carrier_up_count = 2;
  want.carrier_down_count = 1;
  want.dev_id = 0;
  want.dormant = 0;
  want.duplex = "full";
  want.flags = 4099;
  want.ifalias = "uplink to core";
  want.ifindex = 2;
  want.iflink = 2;
  want.link_mode = 0;
  want.mtu = 8;
  want.name_assign_type = 4;
  want.netdev_group = 7;
  want.operstate = "up";
  want.phys_port_id = "abc";
  want.phys_port_name = "p0";
  want.phys_switch_id = "sw";
  want.speed = -1;
  want.tx_queue_len = 0;  // unparsable text is a present 0
  want.type = 0;          // so is an empty file
  EXPECT_EQ(*got, want);
}

TEST(ClassNetDeviceRead, NonRegularEntriesAreNeverOpenedAndMissingFilesAreAbsent) {
  SysfsTree tree;
  // The real_speed file gives the speed link below a readable target. If the link were followed,
  // speed would come back as 1000 instead of absent.
  tree.AddDevice("veth1", {{"operstate", "down\n"}, {"real_speed", "1000\n"}});
  const std::string dev = tree.DeviceDir("veth1");
  std::filesystem::create_directories(dev + "/carrier");  // a directory where a file belongs
  SysfsTree::Link("real_speed", dev + "/speed");          // a link is not followed
  // Opening this link would fail with ELOOP, which is not ignorable, so the whole read would fail.
  // The successful result below therefore shows that the entry was skipped before any open.
  SysfsTree::Link("mtu", dev + "/mtu");                   // nor is a loop
  SysfsTree::MakeFifo(dev + "/dormant");                  // opening this would block

  const auto got = ReadClassNetDevice(tree.Root(), "veth1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->operstate, "down");
  // An absent number is empty rather than 0, so these checks would also fail on a present 0.
  EXPECT_FALSE(got->carrier);
  EXPECT_FALSE(got->speed);
  EXPECT_FALSE(got->mtu);
  EXPECT_FALSE(got->dormant);
  EXPECT_FALSE(got->flags);
  // Text has no separate absent state in these checks: a missing file reads as the empty string.
  EXPECT_EQ(got->duplex, "");
}

TEST(ClassNetDeviceRead, ReadsAtMost128BytesAndNeverEndsInsideACharacter) {
  // With 127 letters in front, the two-byte character starts at byte 128 and its second byte is
  // cut off. The first byte left behind must go too, which leaves exactly these 127 letters.
  const std::string a127(127, 'a');
  SysfsTree tree;
  // The limit applies to the raw bytes, before trimming. In broadcast, 126 spaces and two of the
  // three bytes of the last character fit; the partial character is dropped and the spaces are
  // trimmed, leaving nothing. In carrier, the digit is byte 128 itself and still counts. The
  // binary values pass an explicit length because a zero byte would otherwise end the string.
  tree.AddDevice("long", {
                             {"ifalias", std::string(300, 'x') + "\n"},
                             {"address", a127 + "\xc3\xa9" + "tail\n"},  // é spans bytes 128-129
                             {"broadcast", std::string(126, ' ') + "\xe2\x82\xac"},  // € cut
                             {"duplex", std::string(200, ' ') + "full\n"},
                             {"mtu", std::string(4096, '1')},
                             {"carrier", std::string(127, ' ') + "1"},
                             {"dormant", std::string("\x00\xff\x01\n", 4)},
                             {"phys_port_name", std::string("\x00p\xff\n", 4)},
                         });
  const auto got = ReadClassNetDevice(tree.Root(), "long");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ifalias, std::string(128, 'x'));
  EXPECT_EQ(got->address, a127);
  EXPECT_EQ(got->broadcast, "");
  EXPECT_EQ(got->duplex, "");  // the text lies beyond the first 128 bytes
  EXPECT_EQ(got->mtu, 0);      // the first 128 digits are out of range
  EXPECT_EQ(got->carrier, 1);
  EXPECT_EQ(got->dormant, 0);  // binary bytes are no number
  // The newline is trimmed, but the zero byte is not white space and 0xff is not the start of a
  // cut character, so both stay.
  EXPECT_EQ(got->phys_port_name, std::string("\x00p\xff", 3));
}

TEST(ClassNetDeviceRead, FailuresNameTheFileAndKeepTheCause) {
  SysfsTree tree;
  // A dangling link still counts as a device when listing, so a caller can be handed this name and
  // then see the read fail with a "not exist" cause.
  SysfsTree::Link("../../devices/virtual/net/gone", tree.ClassNet() + "/gone");
  SysfsTree::Link("loop", tree.ClassNet() + "/loop");
  // /proc/self/mem cannot be read at offset 0 (EIO); the files before it in name
  // order read or fail in ignorable ways (clear_refs: EINVAL).
  SysfsTree::Link("/proc/self", tree.ClassNet() + "/proc");

  const auto gone = ReadClassNetDevice(tree.Root(), "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "open " + tree.ClassNet() + "/gone: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(gone.error()));

  const auto loop = ReadClassNetDevice(tree.Root(), "loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(std::errc::too_many_symbolic_link_levels));

  const auto proc = ReadClassNetDevice(tree.Root(), "proc");
  ASSERT_FALSE(proc);
  // The expected path runs through the tree's link, so errors report the path as it was built and
  // not the place it resolves to.
  const std::string mem = tree.ClassNet() + "/proc/mem";
  EXPECT_EQ(proc.error().Text(),
            "failed to read file \"" + mem + "\": read " + mem + ": input/output error");
  EXPECT_TRUE(proc.error().Is(std::errc::io_error));
}

TEST(ClassNetDeviceRead, ADirectoryWithoutAnyFileIsADeviceThatWentAway) {
  // What a device being unregistered leaves once its files are gone; such a
  // device is not reported with nothing but empty attributes.
  SysfsTree tree;
  tree.AddDevice("going", {});
  std::filesystem::create_directories(tree.DeviceDir("going") + "/statistics");
  // With this link the directory is not empty, yet it holds no regular file. The test for a device
  // that went away must therefore count files, not entries.
  SysfsTree::Link("../../going", tree.DeviceDir("going") + "/subsystem");

  const auto got = ReadClassNetDevice(tree.Root(), "going");
  ASSERT_FALSE(got);
  // The directory itself can be opened and listed here, so the error is not "no such file or
  // directory" as for the dangling link above, but ENODEV.
  EXPECT_EQ(got.error().Text(), "read " + tree.ClassNet() + "/going: no such device");
  EXPECT_TRUE(got.error().Is(std::errc::no_such_device));
}

TEST(ClassNetDeviceRead, KernelFailuresOfALoopbackDeviceAreIgnorable) {
  // The real loopback device answers speed and duplex with EINVAL and
  // phys_port_id with EOPNOTSUPP; the device is still read.
  if (::access("/sys/class/net/lo/ifindex", R_OK) != 0) GTEST_SKIP() << "no /sys/class/net/lo";
  SysfsTree tree;
  SysfsTree::Link("/sys/class/net/lo", tree.ClassNet() + "/lo");
  const auto got = ReadClassNetDevice(tree.Root(), "lo");
  ASSERT_TRUE(got) << got.error().Text();
  // Linux gives the loopback device index 1 in each network namespace, so this number can be
  // fixed.
  EXPECT_EQ(got->ifindex, 1);
  EXPECT_FALSE(got->speed);
  EXPECT_EQ(got->duplex, "");
  EXPECT_EQ(got->phys_port_id, "");
  // The loopback MTU can be changed on the host, so it is compared with the live value rather than
  // with a constant.
  EXPECT_EQ(got->mtu, ParseAttributeInt(*ReadSysfsAttribute("/sys/class/net/lo/mtu")));
}

TEST(ClassNetRead, SingleAttributeReadsReportFailuresUnchanged) {
  SysfsTree tree;
  tree.AddDevice("eth0", {{"mtu", " 9000 \n"}});
  EXPECT_EQ(*ReadSysfsAttribute(tree.DeviceDir("eth0") + "/mtu"), "9000");
  // Reading a single attribute does not apply the ignorable rule: a missing file is an error here,
  // while reading the device would leave speed absent.
  const auto missing = ReadSysfsAttribute(tree.DeviceDir("eth0") + "/speed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + tree.DeviceDir("eth0") + "/speed: no such file or directory");
  const auto dir = ReadSysfsAttribute(tree.DeviceDir("eth0"));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(std::errc::is_a_directory));
}

TEST(ClassNetDeviceRead, LeaksNoDescriptor) {
  SysfsTree tree;
  tree.AddDevice("eth0", {{"mtu", "1500\n"}, {"flags", "0x1003\n"}});
  // This link makes the read fail partway, at a file that opens but can't be read, so the error
  // path has to close its descriptors as well.
  SysfsTree::Link("/proc/self", tree.ClassNet() + "/proc");
  SysfsTree::Link("../../devices/virtual/net/gone", tree.ClassNet() + "/gone");
  (void)ReadClassNetDevice(tree.Root(), "eth0");
  // Counted after a first read, so a descriptor that is opened once and then kept for the process
  // would not look like a leak.
  const int before = test::CountOpenFds(::getpid());
  // Each round covers successful reads, failed reads and a failed listing. The results are ignored
  // because only the descriptor count matters.
  for (int i = 0; i < 3; ++i) {
    const auto names = ListClassNetDevices(tree.Root());
    ASSERT_TRUE(names);
    for (const std::string& name : *names) (void)ReadClassNetDevice(tree.Root(), name);
    (void)ListClassNetDevices(tree.Root() + "/missing");
    (void)ReadSysfsAttribute(tree.DeviceDir("eth0") + "/mtu");
  }
  EXPECT_EQ(test::CountOpenFds(::getpid()), before);
}

// Counts the calling thread's open descriptors. The iterator holds one on the fd directory itself,
// so the result is one too high each time; use it to compare two calls, not as an absolute number.
size_t ThreadDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/thread-self/fd")) {
    ++n;
  }
  return n;
}

// A device with many more files than the attributes kept is read whole, and
// every file is closed before the next is opened.
TEST(ClassNetRead, AWideDeviceIsReadWholeAndLeavesNothingOpen) {
  SysfsTree tree;
  std::map<std::string, std::string> wide = {
      {"mtu", "9000\n"}, {"address", "02:00:00:00:00:02\n"}, {"type", "1\n"}, {"zz", "end\n"}};
  // Adds 150 filler files, a100 to a249. In name order they all sort before "address", because '1'
  // comes before 'd', so a reader that stopped early in that order would miss the attributes
  // checked below.
  for (int i = 100; i < 250; ++i)
    wide.emplace(std::string(1, 'a').append(std::to_string(i)), "filler\n");
  tree.AddDevice("wide", wide);
  const size_t before = ThreadDescriptors();
  const auto got = ReadClassNetDevice(tree.Root(), "wide");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mtu, 9000);
  EXPECT_EQ(got->address, "02:00:00:00:00:02");
  EXPECT_EQ(got->type, 1);
  EXPECT_EQ(ThreadDescriptors(), before);
}

}  // namespace
}  // namespace corvane::kernel
