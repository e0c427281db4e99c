// tun_attach NAME tun|tap: attaches to the persistent tun or tap device NAME of
// the calling network namespace, as a VPN or a virtual machine does, prints
// "attached" and holds it until killed. The device's carrier is up while a
// process holds it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "tun") != 0 && std::strcmp(argv[2], "tap") != 0)) {
    std::fprintf(stderr, "usage: tun_attach NAME tun|tap\n");
    return 2;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "tun_attach: /dev/net/tun: %s\n", std::strerror(errno));
    return 1;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  ifr.ifr_flags = static_cast<short>((argv[2][1] == 'a' ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "tun_attach: TUNSETIFF %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("attached\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
