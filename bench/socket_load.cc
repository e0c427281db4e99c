// The sockets of the sockets benchmark: established TCP pairs over loopback
// and TIME_WAIT sockets, held until standard input closes. Run it inside the
// benchmark's namespace:
//   ip netns exec NS build/bench/socket_load --pairs 45000 --time-wait 10000
// Listeners on 127.0.0.1 to 127.0.0.<addresses>, ports 20000 up
// (<ports> each); the connections are spread over them, since one
// destination offers about 28,000 ephemeral ports. Each pair costs two
// descriptors: the soft limit is raised to the hard one, and where that is
// still too few (a container without CAP_SYS_RESOURCE cannot raise the hard
// limit) the pairs are held by several child processes, made one after the
// other so that each accepts only its own connections. A TIME_WAIT socket is
// a connection whose client closed first; it lasts 60 s, so a measurement
// that needs them starts at once.
// Prints "ready pairs=N time_wait=N processes=N" once everything is made, and
// exits (its children with it) when standard input reaches its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Options {
  long pairs = 1000;
  long timeWait = 0;
  int addresses = 4;
  int ports = 4;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "socket_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Destination(int index, const Options& o) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000001 + static_cast<uint32_t>(index / o.ports));
  a.sin_port = htons(static_cast<uint16_t>(20000 + index % o.ports));
  return a;
}

int Listen(const sockaddr_in& a) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  if (listen(fd, 4096) != 0) Fail("listen");
  return fd;
}

// A connected pair to listener `l` at `a`: the client's and the server's ends.
void Pair(int l, const sockaddr_in& a, int* client, int* server) {
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*client < 0) Fail("socket");
  if (connect(*client, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  *server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (*server < 0) Fail("accept");
}

// The descriptors one process may hold: the soft limit raised to the hard one.
long DescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) Fail("getrlimit");
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) Fail("setrlimit");
  return r.rlim_max == RLIM_INFINITY ? 1L << 30 : static_cast<long>(r.rlim_max);
}

void WaitForEndOfInput() {
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

// Makes pairs [first, first + count) and holds them until the end of input.
[[noreturn]] void HoldPairs(const std::vector<int>& listeners, const Options& o, long first,
                            long count, int readyFd) {
  std::vector<int> held;
  held.reserve(static_cast<size_t>(2 * count));
  const int destinations = static_cast<int>(listeners.size());
  for (long i = first; i < first + count; ++i) {
    const int d = static_cast<int>(i % destinations);
    int client = -1, server = -1;
    Pair(listeners[static_cast<size_t>(d)], Destination(d, o), &client, &server);
    held.push_back(client);
    held.push_back(server);
  }
  if (write(readyFd, "r", 1) != 1) Fail("write");
  close(readyFd);
  WaitForEndOfInput();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--pairs") == 0) {
      o.pairs = v;
    } else if (std::strcmp(argv[i], "--time-wait") == 0) {
      o.timeWait = v;
    } else if (std::strcmp(argv[i], "--addresses") == 0) {
      o.addresses = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--ports") == 0) {
      o.ports = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "usage: %s [--pairs N] [--time-wait N] [--addresses N] [--ports N]\n",
                   argv[0]);
      return 2;
    }
  }
  const int destinations = o.addresses * o.ports;
  const long perProcess = std::max(1L, (DescriptorLimit() - destinations - 64) / 2);

  std::vector<int> listeners;
  for (int d = 0; d < destinations; ++d) listeners.push_back(Listen(Destination(d, o)));
  std::vector<pid_t> children;
  for (long first = 0; first < o.pairs; first += perProcess) {
    int ready[2];
    if (pipe(ready) != 0) Fail("pipe");
    const pid_t pid = fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
      close(ready[0]);
      HoldPairs(listeners, o, first, std::min(perProcess, o.pairs - first), ready[1]);
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) Fail("a child holding pairs failed");
    close(ready[0]);
    children.push_back(pid);
  }
  for (long i = 0; i < o.timeWait; ++i) {
    const int d = static_cast<int>(i % destinations);
    int client = -1, server = -1;
    Pair(listeners[static_cast<size_t>(d)], Destination(d, o), &client, &server);
    close(client);
    close(server);
  }
  std::printf("ready pairs=%ld time_wait=%ld processes=%zu\n", o.pairs, o.timeWait,
              children.size() + 1);
  std::fflush(stdout);
  WaitForEndOfInput();
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  return 0;
}
