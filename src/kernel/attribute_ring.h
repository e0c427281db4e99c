// Reads of many small files with one system call: each open descriptor is read
// once, from its current offset as read(2) reads it, through an io_uring that
// belongs to the calling thread.
//
// A sysfs scrape pays one system call per open, read and close; batching the
// reads of a device's attribute files removes a third of them, and on machines
// where a system call is dear (page-table isolation, virtual machines) that is
// most of a read's cost. io_uring is often refused (kernel.io_uring_disabled,
// the default seccomp profiles of container runtimes), so whether it is used is
// decided once at start-up from the ring set-up's own error, and a reader that
// finds its ring failing later reads with plain calls instead.
//
// Thread-safety: every thread has a ring of its own, set up on its first
// batch and torn down when the thread ends; calls may run on any threads.
#ifndef CORVANE_KERNEL_ATTRIBUTE_RING_H_
#define CORVANE_KERNEL_ATTRIBUTE_RING_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "util/result.h"

namespace corvane::kernel {

// How the sysfs attribute files are read: one read(2) each, or batched reads
// through io_uring.
enum class SysfsReader { kPlain, kIoUring };

// "plain" or "io_uring".
std::string_view SysfsReaderName(SysfsReader reader);

// Succeeds when this process may set up an io_uring ring that can read files
// (a ring is set up and torn down); the set-up's failure otherwise.
util::Result<void> CheckAttributeRing();

// The most descriptors one ReadFilesAtOnce call takes.
inline constexpr size_t kMaxBatchReads = 64;

// Reads at most `bufferSize` bytes from each of `fds` (at most kMaxBatchReads)
// into buffers + i * bufferSize, with one submission through the calling
// thread's ring, and waits for every read. results[i] is then the count of
// bytes read or the negative errno of the read, as read(2) would answer: a
// read the ring reports interrupted, or refused as one that would block, is
// done again with read(2). A batch still waiting after a second (a FIFO, which
// the ring polls whatever O_NONBLOCK says) is cancelled and counts as a ring
// failure.
// Returns false when the thread's ring could not be set up or failed: no
// result is then valid and the descriptors' offsets are unknown. A ring that
// failed is torn down; the thread's next call sets up a new one.
bool ReadFilesAtOnce(std::span<const int> fds, char* buffers, size_t bufferSize,
                     std::span<int> results);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_ATTRIBUTE_RING_H_
