#include "kernel/attribute_ring.h"

#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane::kernel {
namespace {

// Room for one batch; completions get twice as many slots by default.
constexpr unsigned kRingEntries = kMaxBatchReads;

// A ring for one thread: completions are gathered only when that thread waits
// for them, so the kernel neither interrupts it nor runs work for it elsewhere.
// Kernels before 6.1 lack these flags; they get a ring without them.
int SetUpRing(io_uring* ring) {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int err = io_uring_queue_init_params(kRingEntries, ring, &params);
  if (err == -EINVAL) {
    params = {};
    err = io_uring_queue_init_params(kRingEntries, ring, &params);
  }
  return err;
}

class ThreadRing {
 public:
  ThreadRing() = default;
  ~ThreadRing() { Discard(); }
  ThreadRing(const ThreadRing&) = delete;
  ThreadRing& operator=(const ThreadRing&) = delete;

  // The thread's ring, set up now if need be; null when that fails.
  io_uring* Get() {
    if (!ready_) ready_ = SetUpRing(&ring_) == 0;
    return ready_ ? &ring_ : nullptr;
  }

  void Discard() {
    if (ready_) io_uring_queue_exit(&ring_);
    ready_ = false;
  }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

ThreadRing& CallingThreadRing() {
  thread_local ThreadRing ring;
  return ring;
}

// How long a batch may take. Sysfs reads complete within the submission; a
// read still waiting after this (a FIFO swapped in for a listed file, which
// the ring polls whatever O_NONBLOCK says) fails the batch, which the caller
// then reads with plain calls.
constexpr __kernel_timespec kBatchDeadline{.tv_sec = 1, .tv_nsec = 0};

// Waits for `count` completions and stores each in results[its index]; false
// when the ring fails while waiting or the batch overruns kBatchDeadline. The
// reads still pending then are cancelled, and every completion is awaited in
// any case, so that no read lands in a buffer in use again.
bool Reap(io_uring* ring, size_t count, std::span<int> results) {
  bool overran = false;
  for (size_t got = 0; got < count;) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec deadline = kBatchDeadline;
    const int err = io_uring_wait_cqe_timeout(ring, &cqe, &deadline);
    if (err == -EINTR) continue;
    // A kernel that cannot cancel them leaves the reads to the ring's teardown.
    if (err == -ETIME && overran) return false;
    if (err == -ETIME) {
      io_uring_sqe* cancel = io_uring_get_sqe(ring);
      if (cancel == nullptr) return false;
      io_uring_prep_cancel64(cancel, 0, IORING_ASYNC_CANCEL_ANY);
      io_uring_sqe_set_data64(cancel, UINT64_MAX);
      if (io_uring_submit(ring) != 1) return false;
      overran = true;
      ++count;  // the cancellation's own completion
      continue;
    }
    if (err < 0) return false;
    const uint64_t index = io_uring_cqe_get_data64(cqe);
    if (index < results.size()) results[index] = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    ++got;
  }
  return !overran;
}

}  // namespace

std::string_view SysfsReaderName(SysfsReader reader) {
  return reader == SysfsReader::kIoUring ? "io_uring" : "plain";
}

util::Result<void> CheckAttributeRing() {
  io_uring ring{};
  const int err = SetUpRing(&ring);
  if (err < 0) return util::SystemError(-err, "io_uring_setup");
  io_uring_queue_exit(&ring);
  return {};
}

bool ReadFilesAtOnce(std::span<const int> fds, char* buffers, size_t bufferSize,
                     std::span<int> results) {
  if (fds.size() > kMaxBatchReads || results.size() < fds.size()) return false;
  if (fds.empty()) return true;
  ThreadRing& owner = CallingThreadRing();
  io_uring* ring = owner.Get();
  if (ring == nullptr) return false;
  for (size_t i = 0; i < fds.size(); ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    // A batch never exceeds the ring and every earlier one was reaped whole.
    if (sqe == nullptr) {
      owner.Discard();
      return false;
    }
    // Offset -1: the descriptor's own position, as read(2) uses.
    io_uring_prep_read(sqe, fds[i], buffers + i * bufferSize, static_cast<unsigned>(bufferSize),
                       static_cast<uint64_t>(-1));
    io_uring_sqe_set_data64(sqe, i);
  }
  // Sysfs reads complete within the submission; their completions are then
  // taken without another system call.
  int submitted;
  do {
    submitted = io_uring_submit(ring);
  } while (submitted == -EINTR);
  // Whatever was submitted is waited for before the ring goes, so that no
  // read lands in a buffer that is in use again.
  const size_t inFlight = submitted > 0 ? static_cast<size_t>(submitted) : 0;
  const bool reaped = Reap(ring, inFlight, results);
  if (!reaped || inFlight != fds.size()) {
    owner.Discard();
    return false;
  }
  // A read the ring reports interrupted or refused as one that would block is
  // done again with read(2), whose answer stands.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (results[i] != -EINTR && results[i] != -EAGAIN) continue;
    do {
      const ssize_t n = ::read(fds[i], buffers + i * bufferSize, bufferSize);
      results[i] = n >= 0 ? static_cast<int>(n) : -errno;
    } while (results[i] == -EINTR);
  }
  return true;
}

}  // namespace corvane::kernel
