/*
 * Checks that an interface's attribute record built from netlink link messages, the ethtool dump
 * and a few sysfs files equals the record read from sysfs alone. A table of cases starts from one
 * up veth and changes input and expected record together, so each case shows one place where the
 * sources differ. A second test runs the sysfs file reader against a made-up tree. The last one,
 * which needs root, sets up a real network namespace and compares both sources for its devices
 * from a child process that has that namespace's sysfs mounted.
 */
#include "kernel/class_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/class_net.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/link_messages.h"
#include "netns.h"
#include "sysfs_tree.h"
#include "temp_dir.h"

namespace corvane::kernel {
namespace {

// The message carries RUNNING and LOWER_UP, which the expected flags leave out; the cases below
// depend on that difference.
constexpr uint32_t kUpRunning = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING | IFF_LOWER_UP;

// Builds an address or identifier of as many bytes as are listed; the size is what the code under
// test goes by, so an empty value and six zero bytes are different things.
LinkBytes Bytes(std::initializer_list<uint8_t> bytes) {
  LinkBytes b;
  for (uint8_t v : bytes) b.bytes[b.size++] = v;
  return b;
}

// An up veth as the kernel sends it, with its entry of the ethtool dump and its
// sysfs-only files, and the record sysfs gives for it.
struct Device {
  LinkMessage link;
  // Empty when the ethtool dump has no entry for the device, which is not the same as an entry
  // with an unknown speed.
  std::optional<LinkModes> modes;
  // Empty when no sysfs files were read at all; inside it each file can be absent too.
  std::optional<SysfsDeviceFiles> sysfs;
  InterfaceAttributes want;
};

// The base of every case. It leaves out IFLA_LINK, the alias and the physical port fields, so that
// cases can add them one at a time.
Device UpVeth() {
  Device d;
  LinkMessage& l = d.link;
  l.index = 5;
  l.deviceType = 1;
  l.deviceFlags = kUpRunning;
  l.name = "veth0";
  l.address = Bytes({0x02, 0xab, 0, 0, 0x10, 0xff});
  l.broadcast = Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  l.mtu = 1500;
  l.txQueueLen = 1000;
  l.group = 0;
  l.promiscuity = 0;
  l.allmulti = 0;
  l.carrierChanges = 2;
  l.carrierUpCount = 1;
  l.carrierDownCount = 1;
  l.operState = 6;
  l.linkMode = 0;
  l.carrier = 1;
  d.modes = LinkModes{5, "veth0", 10000, DUPLEX_FULL};
  // In order: ifindex, addr_assign_type, name_assign_type, dev_id, flags, speed and duplex. The
  // last three are absent, because they are fallbacks that are read on request.
  d.sysfs = SysfsDeviceFiles{5, 3, 4, 0, std::nullopt, std::nullopt, ""};

  InterfaceAttributes& a = d.want;
  a.name = "veth0";
  a.addr_assign_type = 3;
  a.addr_len = 6;
  a.address = "02:ab:00:00:10:ff";
  a.broadcast = "ff:ff:ff:ff:ff:ff";
  a.carrier = 1;
  a.carrier_changes = 2;
  a.carrier_up_count = 1;
  a.carrier_down_count = 1;
  a.dev_id = 0;
  a.dormant = 0;
  a.duplex = "full";
  // RUNNING and LOWER_UP from the message are gone: they describe a state computed at run time and
  // aren't part of the flags that sysfs shows.
  a.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
  a.ifindex = 5;
  // Without IFLA_LINK the device counts as its own lower link, so iflink equals ifindex.
  a.iflink = 5;
  a.link_mode = 0;
  a.mtu = 1500;
  a.name_assign_type = 4;
  a.netdev_group = 0;
  a.operstate = "up";
  a.speed = 10000;
  a.tx_queue_len = 1000;
  a.type = 1;
  return d;
}

// An absent source is passed as a null pointer, which is how the builder is told to do without it.
InterfaceAttributes Build(const Device& d) {
  return BuildInterfaceAttributes(d.link, d.modes ? &*d.modes : nullptr,
                                  d.sysfs ? &*d.sysfs : nullptr);
}

// Each of the places where the dumps and sysfs part, from one device changed
// in one way.
TEST(BuildInterfaceAttributes, EveryTrap) {
  struct Case {
    std::string name;
    // Alters the inputs and the expected record of the same device, so the lines of a case that
    // set `want` are the whole effect its input may have.
    std::function<void(Device&)> change;
  };
  const std::string alias127(127, 'a');
  const std::vector<Case> cases = {
      {"an up veth", [](Device&) {}},
      {"flags: running, lower up and dormant are dev_get_flags()'s",
       [](Device& d) {
         d.link.deviceFlags |= IFF_DORMANT;
         d.want.dormant = 1;
       }},
      {"flags: PROMISC and ALLMULTI follow the counts, not ifi_flags",
       [](Device& d) {
         // The bit in the message must be ignored because the count is 0, while a promiscuity
         // count of 1 sets PROMISC though the message's flags lack it.
         d.link.deviceFlags |= IFF_ALLMULTI;  // set by the user: gflags
         d.link.promiscuity = 1;              // a bridge port
         d.link.allmulti = 0;
         d.want.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_PROMISC;
       }},
      {"flags: an allmulti count sets ALLMULTI",
       [](Device& d) {
         // Any count above zero sets the bit; the number itself doesn't show.
         d.link.allmulti = 3;
         d.want.flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_ALLMULTI;
       }},
      {"flags: without IFLA_ALLMULTI from sysfs",
       [](Device& d) {
         // Without the count the flags can't be worked out from the message, so sysfs's own value
         // is taken as it stands. 0x1303 has PROMISC and ALLMULTI set, which the message doesn't,
         // so a value computed from the message would be noticed.
         d.link.allmulti.reset();
         d.sysfs->flags = 0x1303;
         d.want.flags = 0x1303;
       }},
      {"flags: without IFLA_ALLMULTI nor sysfs, absent",
       [](Device& d) {
         // The base device has no sysfs flags, so no source is left, and the field is absent
         // rather than filled with a value that may be wrong.
         d.link.allmulti.reset();
         d.want.flags.reset();
       }},
      {"down: no carrier, dormant, speed or duplex; operstate down",
       [](Device& d) {
         // The carrier field and the ethtool entry are still filled in here. The missing UP bit
         // alone must suppress them, as sysfs gives no such values for a device that is down.
         d.link.deviceFlags = IFF_BROADCAST | IFF_MULTICAST;
         d.link.operState = 6;  // sysfs says down whatever the message says
         d.want.flags = IFF_BROADCAST | IFF_MULTICAST;
         d.want.carrier.reset();
         d.want.dormant.reset();
         d.want.speed.reset();
         d.want.duplex = "";
         d.want.operstate = "down";
       }},
      {"up without carrier",
       [](Device& d) {
         // The device is still up, so a carrier of 0 is a real answer and not an absent one. Speed
         // and duplex keep coming from the ethtool entry.
         d.link.deviceFlags &= ~(IFF_RUNNING | IFF_LOWER_UP);
         d.link.carrier = 0;
         d.link.operState = 2;
         d.want.carrier = 0;
         d.want.operstate = "down";
       }},
      {"operstate by the kernel's names",
       [](Device& d) {
         d.link.operState = 3;
         d.want.operstate = "lowerlayerdown";
       }},
      {"operstate beyond the names is absent",
       [](Device& d) {
         // The known states run from 0 to 6, so 7 is the first value past the table of names.
         d.link.operState = 7;
         d.want.operstate = "";
       }},
      {"iflink is IFLA_LINK when present",
       [](Device& d) {
         d.link.link = 12;
         d.want.iflink = 12;
       }},
      {"unsigned fields print as signed 32-bit",
       [](Device& d) {
         // The values wrap at 2^32: 4294967295 becomes -1, 3000000000 - 4294967296 is -1294967296,
         // and 0x80000000 becomes the least 32-bit integer. The record's fields are wider, so the
         // narrowing has to be done on purpose.
         d.link.txQueueLen = 4294967295u;
         d.link.group = 3000000000u;
         d.link.carrierChanges = 0x80000000u;
         d.want.tx_queue_len = -1;
         d.want.netdev_group = -1294967296;
         d.want.carrier_changes = INT32_MIN;
       }},
      {"no address: empty texts and length 0",
       [](Device& d) {
         d.link.address = {};
         d.link.broadcast = {};
         d.want.addr_len = 0;
         d.want.address = "";
         d.want.broadcast = "";
       }},
      {"lo's address is zeros",
       [](Device& d) {
         // Six zero bytes are an address of length 6, unlike the empty one above, so the text must
         // not be dropped.
         d.link.address = Bytes({0, 0, 0, 0, 0, 0});
         d.want.address = "00:00:00:00:00:00";
       }},
      {"ifalias trimmed",
       [](Device& d) {
         // Blanks at both ends go, while the one between the words stays.
         d.link.ifAlias = " with spaces ";
         d.want.ifalias = "with spaces";
       }},
      {"ifalias cut to 128 bytes before trimming",
       [&](Device& d) {
         // The alias is 127 + 1 + 38 = 166 bytes. Cutting at 128 leaves the 127 letters and the
         // space, and trimming then removes the space. In the other order the space would stay at
         // the end.
         d.link.ifAlias = alias127 + " " + std::string(38, 'b');
         d.want.ifalias = alias127;
       }},
      {"ifalias cut inside a character",
       [&](Device& d) {
         // The accented letter takes bytes 128 and 129, so the cut keeps its first byte alone.
         // That half character must not reach the record.
         d.link.ifAlias = alias127 + "\xc3\xa9" + "tail";
         d.want.ifalias = alias127;
       }},
      {"ifalias of 127 bytes ending in a space",
       [&](Device& d) {
         // At 127 bytes the alias is under the limit, so nothing is cut and trimming alone removes
         // the space.
         d.link.ifAlias = std::string(126, 'c') + " ";
         d.want.ifalias = std::string(126, 'c');
       }},
      {"physical port and switch as hexadecimal without separators",
       [](Device& d) {
         // Unlike the hardware address, these identifiers have no colons, and leading zeros stay:
         // 0x00 0x1f is "001f".
         d.link.physPortId = Bytes({0xde, 0xad, 0x0b});
         d.link.physSwitchId = Bytes({0x00, 0x1f});
         d.link.physPortName = "p0 ";
         d.want.phys_port_id = "dead0b";
         d.want.phys_switch_id = "001f";
         d.want.phys_port_name = "p0";
       }},
      {"speed unknown is -1, duplex names",
       [](Device& d) {
         // SPEED_UNKNOWN must come out as -1, as sysfs prints it, and not as its unsigned form
         // 4294967295.
         d.modes->speed = SPEED_UNKNOWN;
         d.modes->duplex = DUPLEX_HALF;
         d.want.speed = -1;
         d.want.duplex = "half";
       }},
      {"duplex beyond half and full is unknown",
       [](Device& d) {
         d.modes->duplex = DUPLEX_UNKNOWN;
         d.want.duplex = "unknown";
       }},
      {"not in a complete ethtool dump: no speed or duplex",
       [](Device& d) {
         // The base device's sysfs files have no speed or duplex either, so there is nothing to
         // fall back on.
         d.modes.reset();
         d.want.speed.reset();
         d.want.duplex = "";
       }},
      {"speed and duplex from sysfs when the dump fell short",
       [](Device& d) {
         // With no ethtool entry the values from sysfs are used.
         d.modes.reset();
         d.sysfs->speed = 100;
         d.sysfs->duplex = "half";
         d.want.speed = 100;
         d.want.duplex = "half";
       }},
      {"no sysfs files: the three sysfs-only attributes absent",
       [](Device& d) {
         // The rest of the record comes from the link message and the ethtool entry and must not
         // change.
         d.sysfs.reset();
         d.want.addr_assign_type.reset();
         d.want.name_assign_type.reset();
         d.want.dev_id.reset();
       }},
      {"sysfs files of another device of that name are not used",
       [](Device& d) {
         // The message is for index 5 and the files for index 99, as when a device is replaced by
         // one of the same name between the two reads. Even the flags, which would be needed here
         // without the count, must not be taken from them.
         d.sysfs->ifindex = 99;
         d.sysfs->flags = 0x1303;
         d.link.allmulti.reset();
         d.want.addr_assign_type.reset();
         d.want.name_assign_type.reset();
         d.want.dev_id.reset();
         d.want.flags.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, since the change alters it in place.
    Device d = UpVeth();
    c.change(d);
    EXPECT_EQ(Build(d), d.want);
  }
}

// What the reader returns when nothing but the index could be used, or not even that.
SysfsDeviceFiles OnlyIndex(std::optional<int64_t> ifindex) {
  SysfsDeviceFiles files;
  files.ifindex = ifindex;
  return files;
}

TEST(ClassNetDir, ReadsTheSysfsOnlyFilesOfTheSameDevice) {
  test::SysfsTree tree;
  tree.AddDevice("eth0", {{"ifindex", "2\n"},
                          {"addr_assign_type", "0\n"},
                          {"name_assign_type", "4\n"},
                          {"dev_id", "0x1\n"},
                          {"flags", "0x1003\n"},
                          {"speed", "1000\n"},
                          {"duplex", "full\n"}});
  // A device with its index file and nothing else, to show that the other files may be missing
  // without an error.
  tree.AddDevice("noinfo", {{"ifindex", "3\n"}});
  auto dir = ClassNetDir::Open(tree.Root());
  ASSERT_TRUE(dir) << dir.error().Text();

  struct Case {
    std::string name;
    std::string device;
    int32_t index;
    // The first switch asks for flags, the second for speed and duplex; both are off by default.
    SysfsFileChoice choice;
    SysfsDeviceFiles want;
  };
  // Values are read in the form sysfs writes them, so "0x1" gives 1 and "0x1003" gives 0x1003.
  // When the index doesn't match, the index found is still returned, which lets the builder see
  // that the files belong to another device. Names such as ".." or "eth0/.." are answered like a
  // missing device and don't lead out of the directory.
  const std::vector<Case> cases = {
      {"the sysfs-only files", "eth0", 2, {}, {2, 0, 4, 1, std::nullopt, std::nullopt, ""}},
      {"and those chosen", "eth0", 2, {true, true}, {2, 0, 4, 1, 0x1003, 1000, "full"}},
      {"another index: nothing but ifindex", "eth0", 7, {true, true}, OnlyIndex(2)},
      {"missing files are absent", "noinfo", 3, {true, true}, OnlyIndex(3)},
      {"a device not in this sysfs", "eth9", 2, {}, OnlyIndex(std::nullopt)},
      {"a name that is no path component", "..", 2, {}, OnlyIndex(std::nullopt)},
      {"a name with a slash", "eth0/..", 2, {}, OnlyIndex(std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = dir->Read(c.device, c.index, c.choice);
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(*files, c.want);
  }

  // A failure that is not absence names the file and keeps its cause.
  std::filesystem::create_directory(tree.DeviceDir("eth0") + "/dev_id.d");
  // The file has to go first, because a directory can't be renamed onto a regular file. Reading a
  // directory fails with EISDIR even for root, where taking away permissions would not stop the
  // read.
  std::filesystem::remove(tree.DeviceDir("eth0") + "/dev_id");
  std::filesystem::rename(tree.DeviceDir("eth0") + "/dev_id.d", tree.DeviceDir("eth0") + "/dev_id");
  auto failed = dir->Read("eth0", 2);
  ASSERT_FALSE(failed);
  const std::string path = tree.ClassNet() + "/eth0/dev_id";
  EXPECT_EQ(failed.error().Text(),
            "failed to read file \"" + path + "\": read " + path + ": is a directory");
  EXPECT_TRUE(failed.error().Is(std::errc::is_a_directory));

  // A missing tree is an error, whereas a missing device inside an existing tree is an ordinary
  // absent answer.
  auto missing = ClassNetDir::Open(tree.Root() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
}

// The records of both sources side by side, for every device of a namespace:
// the attributes that differ, one line each.
std::string Differences(const InterfaceAttributes& sysfs, const InterfaceAttributes& netlink) {
  std::string out;
  // Compares the optionals themselves, so an absent value differs from 0.
  auto num = [&](const char* field, const std::optional<int64_t>& a,
                 const std::optional<int64_t>& b) {
    if (a == b) return;
    out += fmt::format("  {}: sysfs {} netlink {}\n", field, a ? std::to_string(*a) : "absent",
                       b ? std::to_string(*b) : "absent");
  };
  auto text = [&](const char* field, const std::string& a, const std::string& b) {
    if (a != b) out += fmt::format("  {}: sysfs \"{}\" netlink \"{}\"\n", field, a, b);
  };
// The macros take the same field from both records and use its name as the label, so a line can't
// pair two different fields. An attribute added to the record needs a line of its own here, or its
// differences go unreported.
#define CORVANE_NUM(f) num(#f, sysfs.f, netlink.f)
#define CORVANE_TEXT(f) text(#f, sysfs.f, netlink.f)
  CORVANE_TEXT(name);
  CORVANE_NUM(addr_assign_type);
  CORVANE_NUM(addr_len);
  CORVANE_TEXT(address);
  CORVANE_TEXT(broadcast);
  CORVANE_NUM(carrier);
  CORVANE_NUM(carrier_changes);
  CORVANE_NUM(carrier_up_count);
  CORVANE_NUM(carrier_down_count);
  CORVANE_NUM(dev_id);
  CORVANE_NUM(dormant);
  CORVANE_TEXT(duplex);
  CORVANE_NUM(flags);
  CORVANE_TEXT(ifalias);
  CORVANE_NUM(ifindex);
  CORVANE_NUM(iflink);
  CORVANE_NUM(link_mode);
  CORVANE_NUM(mtu);
  CORVANE_NUM(name_assign_type);
  CORVANE_NUM(netdev_group);
  CORVANE_TEXT(operstate);
  CORVANE_TEXT(phys_port_id);
  CORVANE_TEXT(phys_port_name);
  CORVANE_TEXT(phys_switch_id);
  CORVANE_NUM(speed);
  CORVANE_NUM(tx_queue_len);
  CORVANE_NUM(type);
#undef CORVANE_NUM
#undef CORVANE_TEXT
  // Empty means that the records agree.
  return out;
}

// Runs `fn` in a child process inside network namespace `ns`, with that
// namespace's sysfs mounted at `sysRoot` in a mount namespace of its own;
// returns what it wrote, or why it could not run.
std::string InNamespace(const std::string& ns, const std::string& sysRoot,
                        const std::function<std::string()>& fn) {
  // The pipe is the one way back for the result, as the child's memory is a copy.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // A child is used because entering the namespaces would otherwise change the test process itself
  // for the tests after it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // The order matters. A new sysfs mount shows the network namespace of the process that mounts
    // it, so setns comes first. The mount namespace is then split off and made private, which
    // keeps the mount from spreading to the host. The chain stops at the first failure, so errno
    // is still that call's.
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", sysRoot.c_str(), "sysfs", 0, nullptr) != 0) {
      out = std::string("entering the namespace: ") + std::strerror(errno);
    } else {
      out = fn();
    }
    // A write may take just part of the text, so the loop goes on from where it stopped. The child
    // then leaves through _exit, which skips the exit handlers and buffered output it inherited
    // from the test process.
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; while that stayed open, the read below would never
  // see the end of the data.
  std::string out;
  char buf[4096];
  // The pipe is drained before the child is waited for. The other way round, a report larger than
  // the pipe's buffer would block the child in write and the parent in waitpid.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// Every device of the namespace from both sources: a line for each that the
// sysfs reader has and the link dump lacks, and each attribute that differs.
std::string CompareSources(const std::string& sysRoot, int* devices) {
  // Failures are returned as text in place of the differences, so they make the report non-empty
  // and fail the test with their cause.
  auto conn = RtnlConn::Open();
  if (!conn) return conn.error().Text();
  auto dump = DumpLinkMessages(*conn);
  if (!dump) return dump.error().Text();
  const LinkModesDump modes = DumpLinkModes();
  // An incomplete dump ends the comparison, because a device missing from it could not be told
  // from one that has no speed or duplex.
  if (modes.failure) return "ethtool dump: " + modes.failure->Text();
  auto dir = ClassNetDir::Open(sysRoot);
  if (!dir) return dir.error().Text();
  auto names = ListClassNetDevices(sysRoot);
  if (!names) return names.error().Text();
  std::string out;
  for (const std::string& name : *names) {
    // Points into the dump, which outlives the loop.
    const LinkMessage* link = nullptr;
    for (const LinkMessage& l : dump->links) {
      if (l.name == name) link = &l;
    }
    if (link == nullptr) {
      out += name + ": not in the link dump\n";
      continue;
    }
    auto sysfs = ReadClassNetDevice(sysRoot, name);
    if (!sysfs) {
      out += name + ": " + sysfs.error().Text() + "\n";
      continue;
    }
    // Flags are read from sysfs just where the message can't give them, so that the dumps are
    // really put to the test. Speed and duplex are never asked for, since the ethtool dump is
    // known to be complete here.
    auto files = dir->Read(name, link->index, {NeedsSysfsFlags(*link), false});
    if (!files) {
      out += name + ": " + files.error().Text() + "\n";
      continue;
    }
    const std::string differences =
        Differences(*sysfs, BuildInterfaceAttributes(*link, modes.Find(link->index), &*files));
    if (!differences.empty()) out += name + ":\n" + differences;
    // Counts the devices whose records were really compared, with or without differences; those
    // skipped above aren't counted.
    ++*devices;
  }
  return out;
}

// The kernel's own answers: for every device of a namespace set up with the
// kinds and states where the two sources part, the record built from the
// dumps equals the sysfs reader's, attribute by attribute.
TEST(BuildInterfaceAttributes, EqualsTheSysfsReaderInANamespace) {
  // Creating the namespace and mounting sysfs in it both need privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  test::NetNs ns;
  // Both aliases are longer than the 128 bytes that are kept. The second is 120 + 2 + 133 = 255
  // bytes, so its cut falls six letters after the two spaces, which must survive inside the text.
  const std::string alias166(166, 'x');
  const std::string alias255 = std::string(120, 'y') + "  " + std::string(133, 'z');
  ns.Sh(
      "ip link add v0 type veth peer name v1 && "
      "ip link add v2 type veth peer name v3 && "
      "ip link add v4 type veth peer name v5 && "
      "ip link add br0 type bridge && ip link set v1 master br0 && "
      "ip link add br1 type bridge && ip link add br2 type bridge && "
      "ip link add mv0 link v0 type macvlan mode bridge && "
      "ip link add mv1 link v2 type macvlan mode passthru && "
      "ip tuntap add tun0 mode tun && ip tuntap add tap0 mode tap && "
      "ip link add vx0 type vxlan id 42 dstport 4789 dev v0 && "
      "ip link set v0 promisc on && ip link set v3 allmulticast on && "
      "ip link set v0 mtu 9000 && ip link set v2 txqlen 5000 && "
      "echo 3000000000 > /sys/class/net/v4/netdev_group && "
      "ip link set v0 alias 'with  spaces' && ip link set v1 alias 'trailing ' && "
      "ip link set v2 alias " +
      alias166 + " && ip link set v3 alias '" + alias255 +
      "' && "
      "ip link set v5 name renamed5 && "
      "ip link set v4 address 02:11:22:33:44:55 && ip link set v4 address 02:11:22:33:44:55 && "
      "ip link set tap0 mode dormant && "
      "for d in v0 v1 v2 br0 br2 mv0 mv1 tun0 tap0 vx0 lo; do ip link set $d up; done && "
      "ip link set v1 down && ip link set v1 up && ip link set v1 down && ip link set v1 up");
  // Kinds this kernel may lack, and states only some drivers allow.
  int status = 0;
  // These three pass a status that isn't looked at afterwards, so the comparison goes on with
  // whatever devices could be made.
  ns.Sh("ip link add dummy0 type dummy && ip link set dummy0 up", &status);
  ns.Sh("ip link add ifb0 type ifb", &status);
  ns.Sh("ip link set vx0 protodown on", &status);
  test::TempDir sys;
  // The lambda below runs in the forked child and changes the child's copy, so this one stays 0 in
  // the parent. That is why the count travels back inside the report's text.
  int devices = 0;
  // The kernel applies operational state changes a moment later (linkwatch):
  // a difference that a second look a second later does not show was a race.
  const std::string report = InNamespace(ns.Name(), sys.Path(), [&] {
    std::string out;
    // Up to three looks, a second apart, each from fresh dumps and with the count reset. The first
    // look without differences ends the loop, and a lasting difference is still there in the last
    // one.
    for (int look = 0; look < 3; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      devices = 0;
      out = CompareSources(sys.Path(), &devices);
      if (out.empty()) break;
    }
    return out + fmt::format("devices compared: {}\n", devices);
  });
  // The closing line shows that the child got as far as comparing; if it failed to enter the
  // namespace, the report holds the reason instead.
  EXPECT_NE(report.find("devices compared: "), std::string::npos) << report;
  // Whatever stands before the closing line is a difference or an error.
  EXPECT_EQ(report.substr(0, report.find("devices compared: ")), "") << report;
  // Without this, a run that found no devices would have no differences and pass.
  EXPECT_EQ(report.find("devices compared: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::kernel
