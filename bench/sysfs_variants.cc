// The ways of reading every regular file under /sys/class/net/<device>/ side
// by side: the floor's open, read and close per file, and the ways corvane's
// sysfs reader could take, each keeping what is read (one open, one read of
// at most 128 bytes from the start, one close per file).
//
//   ip netns exec NS build/bench/sysfs_variants [--rounds N] [--passes N]
//       [--threads N] [--variants a,b,...]
//
// Variants:
//   plain        openat, read, close per file (bench/kernel_floor's sysfs part)
//   close_range  openat and read per file, one close_range per device
//                (corvane's plain path)
//   batched      openat per file, the device's reads in one io_uring
//                submission, one close_range (corvane's io_uring path)
//   ring         per device one submission of linked openat_direct -> fixed-file
//                read -> close_direct (IOSQE_IO_HARDLINK) in slots of a
//                registered sparse table; the opens go to the ring's worker at
//                once (IOSQE_ASYNC), one worker per thread
//   ring_inline  the same, each open first tried within the submission
//   ring_pinned  ring, each thread and its ring's worker held on the CPU the
//                thread started the pass on
//
// Every run of a variant is a child process of its own, so that no ring,
// worker or affinity outlives it. With --threads N the devices are shared out
// one by one among the calling thread and N-1 helpers with descriptor tables
// of their own, as the service's readers do. A round runs every variant once
// (passes passes each, after one warm-up pass), in an order that turns from
// round to round. Prints per variant the median wall and CPU time of a pass
// (every thread of the child, the ring's workers included) and the medians of
// the rounds' ratios to the first variant, and whether its per-file results
// (byte counts, errors and bytes read) were those of the first variant.
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

using corvane::bench::MonotonicNs;
using corvane::bench::ProcessCpuNs;

constexpr size_t kAttrRead = 128;
constexpr unsigned kMaxFiles = 64;  // per submission, as corvane batches
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

enum class Variant { kPlain, kCloseRange, kBatched, kRing, kRingInline, kRingPinned };

struct VariantName {
  Variant variant;
  const char* name;
};
constexpr VariantName kVariants[] = {
    {Variant::kPlain, "plain"},
    {Variant::kCloseRange, "close_range"},
    {Variant::kBatched, "batched"},
    {Variant::kRing, "ring"},
    {Variant::kRingInline, "ring_inline"},
    {Variant::kRingPinned, "ring_pinned"},
};

struct Device {
  std::string dir;
  std::vector<std::string> files;  // regular files, in name order
};

std::vector<Device> ListDevices() {
  std::vector<Device> devices;
  DIR* net = opendir("/sys/class/net");
  if (net == nullptr) return devices;
  while (const dirent* e = readdir(net)) {
    if (e->d_name[0] == '.' || e->d_type == DT_REG) continue;
    Device d{std::string("/sys/class/net/") + e->d_name, {}};
    if (DIR* dir = opendir(d.dir.c_str())) {
      while (const dirent* f = readdir(dir)) {
        if (f->d_type == DT_REG) d.files.emplace_back(f->d_name);
      }
      closedir(dir);
    }
    std::sort(d.files.begin(), d.files.end());
    devices.push_back(std::move(d));
  }
  closedir(net);
  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.dir < b.dir; });
  return devices;
}

// One thread's means and what it saw: a hash of every file's outcome, folded
// in file order per device so that threads can be combined by device.
class Reader {
 public:
  explicit Reader(Variant v) : variant_(v) {}
  ~Reader() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool SetUp() {
    if (variant_ == Variant::kPlain || variant_ == Variant::kCloseRange) return true;
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(4 * kMaxFiles, &ring_, &p) != 0) return false;
    ready_ = true;
    if (variant_ == Variant::kBatched) return true;
    if (io_uring_register_files_sparse(&ring_, kMaxFiles) != 0) return false;
    unsigned workers[2] = {1, 1};
    return io_uring_register_iowq_max_workers(&ring_, workers) == 0;
  }

  // Holds the thread and its ring's workers on the CPU it runs on now.
  bool Pin() {
    if (variant_ != Variant::kRingPinned) return true;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 &&
           io_uring_register_iowq_aff(&ring_, sizeof one, &one) == 0;
  }

  // Reads one device; its outcome hash goes to *hash.
  bool ReadDevice(const Device& d, uint64_t* hash) {
    const int dirFd = open(d.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    hash_ = 1469598103934665603ull;
    bool ok = true;
    for (size_t at = 0; at < d.files.size() && ok; at += kMaxFiles) {
      const size_t n = std::min<size_t>(kMaxFiles, d.files.size() - at);
      ok = ReadFiles(dirFd, &d.files[at], n);
    }
    close(dirFd);
    *hash = hash_;
    return ok;
  }

 private:
  void Fold(int result, const char* bytes) {
    const auto mix = [this](unsigned char c) { hash_ = (hash_ ^ c) * 1099511628211ull; };
    for (int i = 0; i < 4; ++i)
      mix(static_cast<unsigned char>(static_cast<unsigned>(result) >> (8 * i)));
    for (int i = 0; i < result; ++i) mix(static_cast<unsigned char>(bytes[i]));
  }

  // What a plain open, read (restarted when interrupted) and close give.
  void OpenReadClose(int dirFd, const std::string& name, char* buffer) {
    const int fd = openat(dirFd, name.c_str(), kOpenFlags | O_CLOEXEC);
    if (fd < 0) return Fold(-errno, buffer);
    ssize_t r;
    do {
      r = read(fd, buffer, kAttrRead);
    } while (r < 0 && errno == EINTR);
    Fold(r < 0 ? -errno : static_cast<int>(r), buffer);
    close(fd);
  }

  bool ReadFiles(int dirFd, const std::string* names, size_t n) {
    switch (variant_) {
      case Variant::kPlain:
        for (size_t i = 0; i < n; ++i) OpenReadClose(dirFd, names[i], buffers_[0]);
        return true;
      case Variant::kCloseRange:
      case Variant::kBatched:
        return OpenThenRead(dirFd, names, n);
      default:
        return InRing(dirFd, names, n);
    }
  }

  // The reads of files opened one by one, plainly or in one submission.
  bool OpenThenRead(int dirFd, const std::string* names, size_t n) {
    int fds[kMaxFiles];
    int results[kMaxFiles];
    size_t open = 0;
    for (size_t i = 0; i < n; ++i) {
      fds[i] = openat(dirFd, names[i].c_str(), kOpenFlags | O_CLOEXEC);
      results[i] = fds[i] < 0 ? -errno : 0;
      if (fds[i] < 0 || variant_ == Variant::kBatched) continue;
      const ssize_t r = read(fds[i], buffers_[i], kAttrRead);
      results[i] = r < 0 ? -errno : static_cast<int>(r);
    }
    if (variant_ == Variant::kBatched) {
      for (size_t i = 0; i < n; ++i) {
        if (fds[i] < 0) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_read(sqe, fds[i], buffers_[i], kAttrRead, static_cast<uint64_t>(-1));
        io_uring_sqe_set_data64(sqe, i);
        ++open;
      }
      if (!SubmitAndReap(open, [&](uint64_t i, int res) { results[i] = res; })) return false;
    }
    int low = -1;
    int high = -1;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i] < 0) {
        Fold(results[i], buffers_[i]);
        continue;
      }
      while (results[i] == -EINTR || results[i] == -EAGAIN) {
        const ssize_t r = read(fds[i], buffers_[i], kAttrRead);
        results[i] = r < 0 ? -errno : static_cast<int>(r);
        if (results[i] == -EAGAIN) break;
      }
      Fold(results[i], buffers_[i]);
      low = low < 0 ? fds[i] : std::min(low, fds[i]);
      high = std::max(high, fds[i]);
    }
    if (low >= 0) close_range(static_cast<unsigned>(low), static_cast<unsigned>(high), 0);
    return true;
  }

  bool InRing(int dirFd, const std::string* names, size_t n) {
    int opens[kMaxFiles];
    int reads[kMaxFiles];
    for (size_t i = 0; i < n; ++i) {
      const auto slot = static_cast<unsigned>(i);
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_openat_direct(sqe, dirFd, names[i].c_str(), kOpenFlags, 0, slot);
      sqe->flags |= IOSQE_IO_HARDLINK | (variant_ == Variant::kRingInline ? 0 : IOSQE_ASYNC);
      io_uring_sqe_set_data64(sqe, 3 * i);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, static_cast<int>(slot), buffers_[i], kAttrRead,
                         static_cast<uint64_t>(-1));
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, 3 * i + 1);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(sqe, slot);
      io_uring_sqe_set_data64(sqe, 3 * i + 2);
    }
    if (!SubmitAndReap(3 * n, [&](uint64_t d, int res) {
          if (d % 3 == 0) opens[d / 3] = res;
          if (d % 3 == 1) reads[d / 3] = res;
        })) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      if (opens[i] < 0) {
        Fold(opens[i], buffers_[i]);
      } else if (reads[i] == -EINTR || reads[i] == -EAGAIN) {
        OpenReadClose(dirFd, names[i], buffers_[i]);  // closed already: again from the open
      } else {
        Fold(reads[i], buffers_[i]);
      }
    }
    return true;
  }

  template <typename Take>
  bool SubmitAndReap(size_t count, const Take& take) {
    if (count == 0) return true;
    int submitted;
    do {
      submitted = io_uring_submit(&ring_);
    } while (submitted == -EINTR);
    if (submitted != static_cast<int>(count)) return false;
    for (size_t got = 0; got < count;) {
      io_uring_cqe* cqe = nullptr;
      const int err =
          io_uring_wait_cqes(&ring_, &cqe, static_cast<unsigned>(count - got), nullptr, nullptr);
      if (err == -EINTR) continue;
      if (err < 0) return false;
      unsigned head;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        take(cqe->user_data, cqe->res);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      got += seen;
    }
    return true;
  }

  const Variant variant_;
  io_uring ring_{};
  bool ready_ = false;
  uint64_t hash_ = 0;
  char buffers_[kMaxFiles][kAttrRead]{};
};

struct RunResult {
  int64_t wallNs = 0;  // per pass
  int64_t cpuNs = 0;   // per pass
  uint64_t hash = 0;   // of the warm-up pass
  int ok = 0;
};

// One variant's passes on `threads` threads; run in a child process.
RunResult RunVariant(Variant v, const std::vector<Device>& devices, int threads, int passes) {
  RunResult out;
  std::vector<uint64_t> hashes(devices.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](Reader& reader) {
    if (!reader.Pin()) failed = true;
    for (size_t i; (i = next.fetch_add(1)) < devices.size();) {
      if (!reader.ReadDevice(devices[i], &hashes[i])) failed = true;
    }
  };
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) {
    helpers.emplace_back([&] {
      close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
      Reader reader(v);
      if (!reader.SetUp()) failed = true;
      for (int r = 1; r <= passes + 1; ++r) {
        for (int seen; (seen = round.load()) < r;) round.wait(seen);
        work(reader);
        done.fetch_add(1);
        done.notify_all();
      }
    });
  }
  Reader reader(v);
  if (!reader.SetUp()) failed = true;
  int64_t wall0 = 0;
  int64_t cpu0 = 0;
  for (int r = 1; r <= passes + 1; ++r) {
    if (r == 2) {
      wall0 = MonotonicNs();
      cpu0 = ProcessCpuNs();
    }
    next = 0;
    done = 0;
    round = r;
    round.notify_all();
    work(reader);
    for (int seen; (seen = done.load()) < threads - 1;) done.wait(seen);
    if (r == 1) {
      for (uint64_t h : hashes) out.hash = (out.hash ^ h) * 1099511628211ull;
    }
  }
  out.wallNs = (MonotonicNs() - wall0) / passes;
  out.cpuNs = (ProcessCpuNs() - cpu0) / passes;
  for (std::thread& t : helpers) t.join();
  out.ok = failed ? 0 : 1;
  return out;
}

RunResult RunInChild(Variant v, const std::vector<Device>& devices, int threads, int passes) {
  int fds[2];
  RunResult out;
  if (pipe(fds) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const RunResult r = RunVariant(v, devices, threads, passes);
    const ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = {};
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--rounds N] [--passes N] [--threads N] [--variants a,b,...]\n"
               "variants: plain close_range batched ring ring_inline ring_pinned\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int passes = 20;
  int threads = 1;
  std::vector<std::pair<Variant, const char*>> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]), 2;
    const char* value = argv[++i];
    if (a == "--variants") {
      std::string_view list = value;
      while (!list.empty()) {
        const std::string_view name = list.substr(0, list.find(','));
        list.remove_prefix(std::min(list.size(), name.size() + 1));
        const auto* found = std::find_if(std::begin(kVariants), std::end(kVariants),
                                         [&](const VariantName& n) { return name == n.name; });
        if (found == std::end(kVariants)) return Usage(argv[0]), 2;
        chosen.emplace_back(found->variant, found->name);
      }
      continue;
    }
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    if (*end != '\0' || v < 1 || v > 1000000) return Usage(argv[0]), 2;
    if (a == "--rounds") {
      rounds = static_cast<int>(v);
    } else if (a == "--passes") {
      passes = static_cast<int>(v);
    } else if (a == "--threads") {
      threads = static_cast<int>(v);
    } else {
      return Usage(argv[0]), 2;
    }
  }
  if (chosen.empty()) {
    for (const VariantName& n : kVariants) chosen.emplace_back(n.variant, n.name);
  }
  const std::vector<Device> devices = ListDevices();
  size_t files = 0;
  for (const Device& d : devices) files += d.files.size();
  std::printf("%zu devices, %zu files, %d thread(s), %d rounds of %d passes\n", devices.size(),
              files, threads, rounds, passes);

  const size_t n = chosen.size();
  std::vector<std::vector<RunResult>> results(n);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < n; ++k) {
      const size_t which = (k + static_cast<size_t>(r)) % n;
      results[which].push_back(RunInChild(chosen[which].first, devices, threads, passes));
    }
  }
  for (size_t k = 0; k < n; ++k) {
    std::vector<double> wall, cpu, wallRatio, cpuRatio;
    bool ok = true;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
      const RunResult& x = results[k][static_cast<size_t>(r)];
      const RunResult& base = results[0][static_cast<size_t>(r)];
      ok = ok && x.ok != 0;
      same = same && x.hash == base.hash;
      wall.push_back(static_cast<double>(x.wallNs) / 1e6);
      cpu.push_back(static_cast<double>(x.cpuNs) / 1e6);
      wallRatio.push_back(static_cast<double>(x.wallNs) / static_cast<double>(base.wallNs));
      cpuRatio.push_back(static_cast<double>(x.cpuNs) / static_cast<double>(base.cpuNs));
    }
    std::printf(
        "%-12s wall %8.2f ms  CPU %8.2f ms  wall/%s %.3f (%.2f-%.2f)  CPU/%s %.3f (%.2f-%.2f)"
        "  results %s%s\n",
        chosen[k].second, Median(wall), Median(cpu), chosen[0].second, Median(wallRatio),
        *std::min_element(wallRatio.begin(), wallRatio.end()),
        *std::max_element(wallRatio.begin(), wallRatio.end()), chosen[0].second, Median(cpuRatio),
        *std::min_element(cpuRatio.begin(), cpuRatio.end()),
        *std::max_element(cpuRatio.begin(), cpuRatio.end()), same ? "same" : "DIFFER",
        ok ? "" : ", FAILED");
  }
  return 0;
}
