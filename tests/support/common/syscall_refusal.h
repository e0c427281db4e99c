// A seccomp filter that makes one system call fail with EPERM in the calling
// thread (and the programs it executes), as a container runtime's default
// profile refuses io_uring: the way to test what happens where a kernel
// interface is refused. The thread's no_new_privs flag is set too, as a filter
// needs; neither can be undone, so use a thread or a process of its own.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_SYSCALL_REFUSAL_H_
#define CORVANE_TESTS_SUPPORT_COMMON_SYSCALL_REFUSAL_H_

namespace corvane::test {

// Installs the filter for system call number `nr` (__NR_...); false, with
// errno set, when the kernel refuses the filter.
bool RefuseSyscallInThisThread(long nr);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_SYSCALL_REFUSAL_H_
