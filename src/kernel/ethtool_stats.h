// A driver's own statistics and identity through the SIOCETHTOOL ioctl:
// ETHTOOL_GDRVINFO (driver, version, firmware, bus), ETHTOOL_GSSET_INFO (how
// many statistics), ETHTOOL_GSTRINGS (their names) and ETHTOOL_GSTATS (their
// values), on an AF_INET datagram socket of the calling thread's network
// namespace. Each ioctl runs under the kernel's RTNL lock.
//
// The kernel writes as many names and values as the driver counts at the
// moment of the call, whatever room the caller made: a driver whose count
// grew between GSSET_INFO and GSTRINGS (channels added, say) would write past
// a plain buffer. Names and values are therefore read into memory that ends
// at a page the process cannot touch, so that a longer answer stops there
// with EFAULT, which IsCountChange tells; a shorter one says its own count.
//
// The decoders take the bytes of each reply structure as the kernel left
// them, so that they are tested and fuzzed without a device. Failure texts:
// "ethtool driver information has N bytes, want: 196", "ethtool string set
// information has N bytes, want: at least 16", "ethtool string set has N
// bytes, want: at least M", "ethtool statistics have N bytes, want: at least
// M"; the ioctls fail with "ETHTOOL_GDRVINFO on \"eth0\": <system error>"
// (likewise GSSET_INFO, GSTRINGS, GSTATS), the errno kept as the cause.
//
// Thread-safety: the decoders are pure; an EthtoolIoctl must not be used by
// two threads at once.
#ifndef CORVANE_KERNEL_ETHTOOL_STATS_H_
#define CORVANE_KERNEL_ETHTOOL_STATS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace corvane::kernel {

// ETH_GSTRING_LEN: each name is NUL-padded to this size.
inline constexpr size_t kEthtoolNameLen = 32;

// What ETHTOOL_GDRVINFO says of a device; each text up to its first NUL.
struct DriverInfo {
  std::string driver;
  std::string version;
  std::string firmwareVersion;
  std::string busInfo;
};

// Decodes a struct ethtool_drvinfo.
util::Result<DriverInfo> DecodeDriverInfo(std::span<const uint8_t> reply);

// Decodes a struct ethtool_sset_info asked for ETH_SS_STATS alone: the count,
// or 0 when the kernel left the set out (a driver without statistics).
util::Result<uint32_t> DecodeStatCount(std::span<const uint8_t> reply);

// Decodes a struct ethtool_gstrings: its `len` names, each up to its first
// NUL (all 32 bytes when it has none).
util::Result<std::vector<std::string>> DecodeStatNames(std::span<const uint8_t> reply);

// Decodes a struct ethtool_stats into *values (its n_stats values).
util::Result<void> DecodeStatValues(std::span<const uint8_t> reply, std::vector<uint64_t>* values);

// Whether an ioctl failed because the driver has no such operation
// (EOPNOTSUPP): loopback has no driver information, tun no statistics.
bool IsUnsupported(const util::Error& error);

// Whether GSTRINGS or GSTATS stopped at the guard page: the driver's count
// grew past the one asked with.
bool IsCountChange(const util::Error& error);

// Memory of at least a given size that ends at a page mapped without access.
// Move-only; unmapped on destruction.
class GuardedBuffer {
 public:
  GuardedBuffer() = default;
  GuardedBuffer(GuardedBuffer&& other) noexcept;
  GuardedBuffer& operator=(GuardedBuffer&& other) noexcept;
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer();

  // `bytes` of writable memory whose last byte is followed by the guard page;
  // valid until the next call. Maps a larger region when the current one is
  // too small.
  util::Result<std::span<uint8_t>> Reserve(size_t bytes);

 private:
  void Unmap();

  uint8_t* base_ = nullptr;
  size_t usable_ = 0;  // bytes before the guard page
};

// The four ioctls over one socket, with one guarded buffer for the names and
// values of the device being read.
class EthtoolIoctl {
 public:
  // A datagram socket of the calling thread's network namespace.
  static util::Result<EthtoolIoctl> Open();
  // A datagram socket opened elsewhere (in another network namespace: the
  // devices named are that namespace's); fails when it is not open.
  static util::Result<EthtoolIoctl> Adopt(util::UniqueFd fd);

  util::Result<DriverInfo> GetDriverInfo(std::string_view device);

  // The number of driver statistics; 0 when the driver has none.
  util::Result<uint32_t> GetStatCount(std::string_view device);

  // The names, at most `count` (fewer when the driver's count shrank).
  util::Result<std::vector<std::string>> GetStatNames(std::string_view device, uint32_t count);

  // The values into *values; their number is the driver's count, at most
  // `count` (fewer when it shrank).
  util::Result<void> GetStatValues(std::string_view device, uint32_t count,
                                   std::vector<uint64_t>* values);

 private:
  explicit EthtoolIoctl(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // SIOCETHTOOL on `device` with `command` at `data`.
  util::Result<void> Call(std::string_view device, void* data, std::string_view command);

  util::UniqueFd fd_;
  GuardedBuffer buffer_;
};

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_ETHTOOL_STATS_H_
