// refuse_io_uring PROGRAM [ARGS...]: executes PROGRAM where io_uring_setup
// fails with EPERM, as under the default seccomp profile of a container
// runtime. The program keeps this process's id.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "syscall_refusal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: refuse_io_uring PROGRAM [ARGS...]\n");
    return 2;
  }
  if (!corvane::test::RefuseSyscallInThisThread(__NR_io_uring_setup)) {
    std::fprintf(stderr, "refuse_io_uring: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "refuse_io_uring: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
