/*
 * Reads a driver's identity and statistics by ioctl over one socket. Each getter of EthtoolIoctl
 * fills in a request header, has Call pass it to the kernel, and gives the same memory, now
 * holding the reply, to a decoder that checks its size before reading. The count from GetStatCount
 * is meant for GetStatNames and GetStatValues, which size their room by it. Those two share one
 * GuardedBuffer, so their results are copied out before the next call reuses the memory.
 */
#include "kernel/ethtool_stats.h"

#include <fmt/format.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/attributes.h"
#include "util/quote.h"

namespace corvane::kernel {
namespace {

// Each length is the offset of the structure's trailing array, where its entries begin. For
// ethtool_sset_info that is two 4-byte fields and the 8-byte mask, 16 bytes.
constexpr size_t kGstringsHeaderLen = offsetof(ethtool_gstrings, data);
constexpr size_t kStatsHeaderLen = offsetof(ethtool_stats, data);
constexpr size_t kSsetInfoHeaderLen = offsetof(ethtool_sset_info, data);

// A fixed-size text field: up to its first NUL, or all of it.
std::string FieldText(std::span<const uint8_t> field) {
  const void* nul = std::memchr(field.data(), 0, field.size());
  const size_t n = nul == nullptr ? field.size() : static_cast<const uint8_t*>(nul) - field.data();
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

std::span<const uint8_t> Field(std::span<const uint8_t> reply, size_t offset, size_t size) {
  return reply.subspan(offset, size);
}

size_t PageSize() {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return kPage;
}

}  // namespace

util::Result<DriverInfo> DecodeDriverInfo(std::span<const uint8_t> reply) {
  // The structure has a fixed size, so an exact match is required, and the field offsets below
  // need no checks of their own.
  if (reply.size() != sizeof(ethtool_drvinfo)) {
    return util::Error(fmt::format("ethtool driver information has {} bytes, want: {}",
                                   reply.size(), sizeof(ethtool_drvinfo)));
  }
  DriverInfo info;
  info.driver = FieldText(Field(reply, offsetof(ethtool_drvinfo, driver), 32));
  info.version = FieldText(Field(reply, offsetof(ethtool_drvinfo, version), 32));
  info.firmwareVersion =
      FieldText(Field(reply, offsetof(ethtool_drvinfo, fw_version), ETHTOOL_FWVERS_LEN));
  info.busInfo = FieldText(Field(reply, offsetof(ethtool_drvinfo, bus_info), ETHTOOL_BUSINFO_LEN));
  return info;
}

util::Result<uint32_t> DecodeStatCount(std::span<const uint8_t> reply) {
  if (reply.size() < kSsetInfoHeaderLen) {
    return util::Error(fmt::format("ethtool string set information has {} bytes, want: at least {}",
                                   reply.size(), kSsetInfoHeaderLen));
  }
  const uint64_t mask = LoadU64(reply, offsetof(ethtool_sset_info, sset_mask));
  // This test comes before the longer length is demanded, so that a reply of the bare 16-byte
  // header with the bit cleared gives 0 and not an error.
  if ((mask & (uint64_t{1} << ETH_SS_STATS)) == 0) return 0U;
  // Only ETH_SS_STATS was asked, so its count is the first of the data.
  if (reply.size() < kSsetInfoHeaderLen + sizeof(uint32_t)) {
    return util::Error(fmt::format("ethtool string set information has {} bytes, want: at least {}",
                                   reply.size(), kSsetInfoHeaderLen + sizeof(uint32_t)));
  }
  return LoadU32(reply, kSsetInfoHeaderLen);
}

util::Result<std::vector<std::string>> DecodeStatNames(std::span<const uint8_t> reply) {
  if (reply.size() < kGstringsHeaderLen) {
    return util::Error(fmt::format("ethtool string set has {} bytes, want: at least {}",
                                   reply.size(), kGstringsHeaderLen));
  }
  const uint64_t count = LoadU32(reply, offsetof(ethtool_gstrings, len));
  // The 64-bit arithmetic cannot wrap: a 32-bit count times 32 stays below 2^37. Three names need
  // 12 + 96 = 108 bytes. The check that follows also bounds the reservation by the size of the
  // reply.
  const uint64_t want = kGstringsHeaderLen + count * kEthtoolNameLen;
  if (reply.size() < want) {
    return util::Error(
        fmt::format("ethtool string set has {} bytes, want: at least {}", reply.size(), want));
  }
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    names.push_back(
        FieldText(Field(reply, kGstringsHeaderLen + i * kEthtoolNameLen, kEthtoolNameLen)));
  }
  return names;
}

util::Result<void> DecodeStatValues(std::span<const uint8_t> reply, std::vector<uint64_t>* values) {
  if (reply.size() < kStatsHeaderLen) {
    return util::Error(fmt::format("ethtool statistics have {} bytes, want: at least {}",
                                   reply.size(), kStatsHeaderLen));
  }
  const uint64_t count = LoadU32(reply, offsetof(ethtool_stats, n_stats));
  const uint64_t want = kStatsHeaderLen + count * sizeof(uint64_t);
  if (reply.size() < want) {
    return util::Error(
        fmt::format("ethtool statistics have {} bytes, want: at least {}", reply.size(), want));
  }
  // The vector is changed only after both size checks, so a failed decode leaves its old contents.
  // Resizing lets a caller reuse its capacity from call to call.
  values->resize(count);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count > 0) {
    std::memcpy(values->data(), reply.data() + kStatsHeaderLen, count * sizeof(uint64_t));
  }
  return {};
}

bool IsUnsupported(const util::Error& error) {
  return error.Is(std::errc::operation_not_supported);
}

bool IsCountChange(const util::Error& error) { return error.Is(std::errc::bad_address); }

// The source is left without a region, so its destructor unmaps nothing and the mapping keeps a
// single owner.
GuardedBuffer::GuardedBuffer(GuardedBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), usable_(std::exchange(other.usable_, 0)) {}

GuardedBuffer& GuardedBuffer::operator=(GuardedBuffer&& other) noexcept {
  if (this != &other) {
    // The region held so far is released first, or it would leak; the self-assignment check keeps
    // this from destroying the region being moved.
    Unmap();
    base_ = std::exchange(other.base_, nullptr);
    usable_ = std::exchange(other.usable_, 0);
  }
  return *this;
}

GuardedBuffer::~GuardedBuffer() { Unmap(); }

void GuardedBuffer::Unmap() {
  // usable_ does not count the guard page, so it is added to release the whole mapping.
  if (base_ != nullptr) munmap(base_, usable_ + PageSize());
  base_ = nullptr;
  usable_ = 0;
}

util::Result<std::span<uint8_t>> GuardedBuffer::Reserve(size_t bytes) {
  // The null test matters for a request of 0 bytes on a fresh buffer, which the size comparison
  // alone would let through without a mapping.
  if (bytes > usable_ || base_ == nullptr) {
    // The old contents are not carried over, and if mapping fails below, the buffer is left empty.
    Unmap();
    const size_t page = PageSize();
    // Rounds up to whole pages: with pages of 4096 bytes, 5000 bytes become 8192.
    const size_t usable = (bytes + page - 1) / page * page;
    void* map =
        mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return util::SystemError(errno, "mmap");
    if (mprotect(static_cast<uint8_t*>(map) + usable, page, PROT_NONE) != 0) {
      // munmap may change errno, so the cause is saved first.
      const int err = errno;
      munmap(map, usable + page);
      return util::SystemError(err, "mprotect");
    }
    // The members are set only once both calls have succeeded, so Unmap never meets a half-made
    // region.
    base_ = static_cast<uint8_t*>(map);
    usable_ = usable;
  }
  // The span is placed against the end of the region: 5000 bytes of 8192 start at offset 3192. The
  // start is therefore aligned only as far as the size allows, and the getters copy their headers
  // in with memcpy.
  return std::span<uint8_t>(base_ + usable_ - bytes, bytes);
}

util::Result<EthtoolIoctl> EthtoolIoctl::Open() {
  util::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::SystemError(errno, "socket");
  return EthtoolIoctl(std::move(fd));
}

util::Result<EthtoolIoctl> EthtoolIoctl::Adopt(util::UniqueFd fd) {
  if (!fd) return util::SystemError(EBADF, "socket");
  return EthtoolIoctl(std::move(fd));
}

util::Result<void> EthtoolIoctl::Call(std::string_view device, void* data,
                                      std::string_view command) {
  ifreq request{};
  // The name must be shorter than the field, so that the zeroed request keeps a terminating NUL. A
  // name that is empty or too long is answered like an unknown device, without an ioctl.
  if (device.empty() || device.size() >= sizeof request.ifr_name) {
    return util::SystemError(ENODEV, fmt::format("{} on {}", command, util::Quote(device)));
  }
  std::memcpy(request.ifr_name, device.data(), device.size());
  request.ifr_data = static_cast<char*>(data);
  if (ioctl(fd_.Get(), SIOCETHTOOL, &request) != 0) {
    return util::SystemError(errno, fmt::format("{} on {}", command, util::Quote(device)));
  }
  return {};
}

util::Result<DriverInfo> EthtoolIoctl::GetDriverInfo(std::string_view device) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (auto called = Call(device, &info, "ETHTOOL_GDRVINFO"); !called) return called.error();
  return DecodeDriverInfo({reinterpret_cast<const uint8_t*>(&info), sizeof info});
}

util::Result<uint32_t> EthtoolIoctl::GetStatCount(std::string_view device) {
  // The header and room for the one count asked for.
  alignas(8) uint8_t request[kSsetInfoHeaderLen + sizeof(uint32_t)] = {};
  ethtool_sset_info header{};
  header.cmd = ETHTOOL_GSSET_INFO;
  header.sset_mask = uint64_t{1} << ETH_SS_STATS;
  std::memcpy(request, &header, kSsetInfoHeaderLen);
  if (auto called = Call(device, request, "ETHTOOL_GSSET_INFO"); !called) return called.error();
  return DecodeStatCount(request);
}

util::Result<std::vector<std::string>> EthtoolIoctl::GetStatNames(std::string_view device,
                                                                  uint32_t count) {
  // The count is widened before the multiplication, as a 32-bit product could wrap. For 100 names
  // the room is 12 + 3200 = 3212 bytes, and a 101st would begin in the guard page.
  auto room = buffer_.Reserve(kGstringsHeaderLen + size_t{count} * kEthtoolNameLen);
  if (!room) return room.error();
  ethtool_gstrings header{};
  header.cmd = ETHTOOL_GSTRINGS;
  header.string_set = ETH_SS_STATS;
  header.len = count;
  std::memcpy(room->data(), &header, kGstringsHeaderLen);
  if (auto called = Call(device, room->data(), "ETHTOOL_GSTRINGS"); !called) {
    return called.error();
  }
  return DecodeStatNames(*room);
}

util::Result<void> EthtoolIoctl::GetStatValues(std::string_view device, uint32_t count,
                                               std::vector<uint64_t>* values) {
  // This may overwrite or unmap the memory GetStatNames used; the names it returned are copies and
  // stay valid. For 100 values the room is 8 + 800 = 808 bytes.
  auto room = buffer_.Reserve(kStatsHeaderLen + size_t{count} * sizeof(uint64_t));
  if (!room) return room.error();
  ethtool_stats header{};
  header.cmd = ETHTOOL_GSTATS;
  header.n_stats = count;
  std::memcpy(room->data(), &header, kStatsHeaderLen);
  if (auto called = Call(device, room->data(), "ETHTOOL_GSTATS"); !called) return called.error();
  // The n_stats found in the reply, not the count passed in, decides how many values are taken;
  // one larger than the room fails the decoder's size check.
  return DecodeStatValues(*room, values);
}

}  // namespace corvane::kernel
