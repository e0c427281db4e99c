// A minimal HTTP/1.1 client for the benchmark, timing requests the way the
// kernel floor times its reads: in-process, monotonic clock, nothing else on
// the path. Run it inside the namespace corvane listens in.
//
//   scrape_probe get --port P [--path /metrics] [--count N] [--gzip]
//     N requests, one after the other on one kept-alive connection (as a
//     Prometheus server scrapes); prints the latency of each, the body size
//     and, for an identity body, the number of samples.
//   scrape_probe startup --port P [--runs 5] -- PROGRAM ARGS...
//     Starts PROGRAM, times exec to the first 200 answer of /healthz, reads
//     its idle RSS, stops it with SIGTERM and reaps it; repeated `runs` times.
// Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clock.h"

namespace {

using corvane::bench::MonotonicNs;

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // With Nagle's algorithm off, a small request leaves at once instead of waiting for earlier data
  // to be acknowledged, a wait that would count as latency.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, so the loop goes on from `off` until all of it is handed
// over. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One answer, filled in by ReadResponse; `keepAlive` tells the caller whether the same connection
// can carry the next request.
struct Response {
  int status = 0;
  bool keepAlive = true;
  std::string body;
};

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Reads one response from a connection. `pending` carries bytes that were
// read past the end of the previous one. False on a failure.
bool ReadResponse(int fd, std::string& pending, Response& r) {
  char buf[65536];
  // Appends whatever one recv brings to `pending`. End of stream and an error both give false; the
  // callers below decide whether that is a failure or the end of the body.
  const auto fill = [&]() {
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  // Header names are case-insensitive, so the head is lowered once and searched in lower case. The
  // searches below start with the line break, so that a name matches only at the start of a line.
  const std::string head = Lower(pending.substr(0, headEnd));
  pending.erase(0, headEnd + 4);
  // Twelve characters are the shortest usable status line, as in "http/1.1 200"; the status is the
  // number after the first space.
  if (head.size() < 12 || head.compare(0, 5, "http/") != 0) return false;
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  // HTTP/1.0 closes the connection unless the header says keep-alive; later versions keep it open
  // unless it says close.
  r.keepAlive = head.compare(0, 8, "http/1.0") == 0
                    ? head.find("\r\nconnection: keep-alive") != std::string::npos
                    : head.find("\r\nconnection: close") == std::string::npos;
  r.body.clear();
  const size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    // 17 is the length of the searched text, line break and colon included; strtoull skips the
    // space before the number.
    const size_t length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    while (pending.size() < length) {
      if (!fill()) return false;
    }
    // Only `length` bytes are taken; what follows them stays in `pending` for the next response.
    r.body.assign(pending, 0, length);
    pending.erase(0, length);
    return true;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = pending.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      // The chunk size is hexadecimal and parsing stops at the first other character: "1f4" gives
      // 500, and the loop below then waits for 502 bytes, the data and its closing line break.
      const size_t size = std::strtoull(pending.c_str(), nullptr, 16);
      pending.erase(0, lineEnd + 2);
      while (pending.size() < size + 2) {
        if (!fill()) return false;
      }
      r.body.append(pending, 0, size);
      pending.erase(0, size + 2);
      // The last chunk, "0" and two line breaks, is consumed whole before this return, so
      // `pending` starts clean for the next response.
      if (size == 0) return true;  // no trailers are expected
    }
  }
  // With neither a length nor chunks, the body runs until the peer closes, so the connection
  // cannot be used again.
  while (fill()) {
  }
  r.body.swap(pending);
  r.keepAlive = false;
  return true;
}

// Counts the lines that are neither empty nor comments, a last line without a newline included: "#
// HELP a\na 1\n\nb 2" gives 2.
long CountSamples(const std::string& body) {
  long n = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    if (end > pos && body[pos] != '#') ++n;
    pos = end + 1;
  }
  return n;
}

// Takes a copy, so sorting leaves the caller's list in the order of the runs. The index is size *
// pct / 100, kept within the list: of 20 values, 50 picks index 10 and 90 picks index 18.
int64_t Percentile(std::vector<int64_t> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

void PrintList(const char* key, const std::vector<int64_t>& v) {
  std::printf(" %s=", key);
  for (size_t i = 0; i < v.size(); ++i) {
    std::printf("%s%lld", i == 0 ? "" : ",", static_cast<long long>(v[i]));
  }
}

int Get(int port, const std::string& path, long count, bool gzip) {
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: scrape_probe\r\n"
                              "Accept: text/plain;version=0.0.4\r\nAccept-Encoding: " +
                              (gzip ? "gzip" : "identity") + "\r\n\r\n";
  std::vector<int64_t> wall;
  wall.reserve(static_cast<size_t>(count));
  Response r;
  std::string pending;
  int fd = -1;
  for (long i = 0; i < count; ++i) {
    // Connects on the first pass and again after the server closed the connection. This comes
    // before `t0`, so connecting is not part of the latency.
    if (fd < 0) {
      fd = Connect(port);
      pending.clear();
      if (fd < 0) {
        std::fprintf(stderr, "scrape_probe: connect to port %d: %s\n", port, std::strerror(errno));
        return 1;
      }
    }
    const int64_t t0 = MonotonicNs();
    if (!SendAll(fd, request) || !ReadResponse(fd, pending, r)) {
      std::fprintf(stderr, "scrape_probe: request %ld of %s failed\n", i + 1, path.c_str());
      close(fd);
      return 1;
    }
    // The time runs from the first byte sent until the whole body is read and unframed.
    wall.push_back(MonotonicNs() - t0);
    if (r.status != 200) {
      std::fprintf(stderr, "scrape_probe: %s answered %d\n", path.c_str(), r.status);
      close(fd);
      return 1;
    }
    if (!r.keepAlive) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  // Body size and samples are those of the last response. A gzip body is not decompressed, hence
  // -1 for its samples.
  std::printf("requests=%ld median_ns=%lld p90_ns=%lld body_bytes=%zu samples=%ld", count,
              static_cast<long long>(Percentile(wall, 50)),
              static_cast<long long>(Percentile(wall, 90)), r.body.size(),
              gzip ? -1L : CountSamples(r.body));
  PrintList("wall_ns", wall);
  std::printf("\n");
  return 0;
}

// The resident set size in KiB from the VmRSS line, or -1 when that line cannot be read.
long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Each attempt uses a connection of its own; a refused one just means that the program is not
// listening yet.
bool HealthzAnswers(int port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  std::string pending;
  Response r;
  const bool ok = SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                  ReadResponse(fd, pending, r) && r.status == 200;
  close(fd);
  return ok;
}

int Startup(int port, long runs, char** program) {
  std::vector<int64_t> times;
  std::vector<int64_t> rss;
  for (long i = 0; i < runs; ++i) {
    // Taken before fork, so the figure includes creating the process as well as the exec.
    const int64_t t0 = MonotonicNs();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive an interrupted probe
      const int devNull = open("/dev/null", O_WRONLY);
      if (devNull >= 0) {  // our standard output carries the figures alone
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
      }
      execv(program[0], program);
      // _exit, not exit: the child must not flush stdio buffers copied from the probe.
      _exit(127);
    }
    bool ready = false;
    const int64_t deadline = t0 + int64_t{10} * 1000000000;
    while (MonotonicNs() < deadline) {
      if (HealthzAnswers(port)) {
        ready = true;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      // The 200 microsecond pause between attempts bounds how finely the start-up time is
      // resolved.
      const timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
    // Read before the settling pause below, which therefore does not count as start-up time.
    const int64_t elapsed = MonotonicNs() - t0;
    if (ready) {
      const timespec settle{0, 300000000};  // let start-up work finish before the RSS reading
      nanosleep(&settle, nullptr);
      rss.push_back(RssKib(pid));
      times.push_back(elapsed);
    }
    // SIGTERM first, then SIGKILL after five seconds. The process has to be gone before the next
    // run, or it could answer that run's /healthz in place of the new one.
    kill(pid, SIGTERM);
    int status = 0;
    const int64_t stopDeadline = MonotonicNs() + int64_t{5} * 1000000000;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (MonotonicNs() > stopDeadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    // Checked only after the process is stopped, so a failed run does not leave it behind.
    if (!ready) {
      std::fprintf(stderr, "scrape_probe: %s did not answer /healthz on port %d\n", program[0],
                   port);
      return 1;
    }
  }
  std::printf("runs=%ld median_ns=%lld idle_rss_kib=%lld", runs,
              static_cast<long long>(Percentile(times, 50)),
              static_cast<long long>(Percentile(rss, 50)));
  PrintList("startup_ns", times);
  std::printf("\n");
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: scrape_probe get --port P [--path PATH] [--count N] [--gzip]\n"
               "       scrape_probe startup --port P [--runs N] -- PROGRAM ARGS...\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  const std::string mode = argv[1];
  int port = 9122;
  long count = 20;
  long runs = 5;
  bool gzip = false;
  std::string path = "/metrics";
  char** program = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value matches no branch and ends in the usage message.
    const bool hasValue = i + 1 < argc;
    if (a == "--port" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if (a == "--count" && hasValue) {
      count = std::atol(argv[++i]);
    } else if (a == "--runs" && hasValue) {
      runs = std::atol(argv[++i]);
    } else if (a == "--path" && hasValue) {
      path = argv[++i];
    } else if (a == "--gzip") {
      gzip = true;
    } else if (a == "--" && hasValue) {
      // Points into argv, whose closing null pointer also ends the argument list that execv needs.
      program = argv + i + 1;
      break;
    } else {
      Usage();
      return 2;
    }
  }
  // atoi and atol give 0 for text that is not a number, so such values are refused here too.
  if (port <= 0 || port > 65535 || count < 1 || runs < 1) {
    Usage();
    return 2;
  }
  // Covers writes outside SendAll, such as output to a closed pipe. An ignored signal stays
  // ignored across exec, so the started PROGRAM inherits this.
  signal(SIGPIPE, SIG_IGN);
  if (mode == "get") return Get(port, path, count, gzip);
  if (mode == "startup" && program != nullptr) return Startup(port, runs, program);
  Usage();
  return 2;
}
