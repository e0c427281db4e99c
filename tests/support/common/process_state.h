// What tests ask about a process: how many descriptors it has open (to show
// that nothing leaks one), and whether this one runs as root (to skip what
// needs root, or what root is never refused). Thread-safe.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_PROCESS_STATE_H_
#define CORVANE_TESTS_SUPPORT_COMMON_PROCESS_STATE_H_

#include <sys/types.h>

namespace corvane::test {

// The number of open descriptors of process `pid`, or -1 when its descriptor
// table cannot be listed.
int CountOpenFds(pid_t pid);

// The number of threads of process `pid`, or -1.
int CountThreads(pid_t pid);

// Whether this process runs with an effective user id of 0.
bool IsRoot();

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_PROCESS_STATE_H_
