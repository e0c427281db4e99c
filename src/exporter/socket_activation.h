// Socket activation: the listening sockets a service manager hands over.
//
// systemd (and tools that speak its protocol, such as systemd-socket-activate)
// passes sockets as descriptors 3, 4, ... and names them in the environment:
// LISTEN_PID holds the process id they are meant for, LISTEN_FDS their number.
// The protocol is a handful of environment variables, so it is read here
// rather than through libsystemd, which would load five more libraries at
// every start for it. Not thread-safe: the environment is read and cleared;
// call it during start-up, before other threads run.
#ifndef CORVANE_EXPORTER_SOCKET_ACTIVATION_H_
#define CORVANE_EXPORTER_SOCKET_ACTIVATION_H_

#include "util/result.h"

namespace corvane::exporter {

// The first descriptor handed over.
inline constexpr int kListenFdsStart = 3;

// The number of descriptors handed over to this process, from kListenFdsStart
// on, each then marked close-on-exec: 0 when none are meant for it (LISTEN_PID
// absent or another process's, LISTEN_FDS absent); EINVAL when LISTEN_PID or
// LISTEN_FDS is not a number or LISTEN_FDS is not positive. The three
// variables of the protocol (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) are
// removed from the environment in every case, so that children do not take
// the sockets for theirs.
util::Result<int> HandedOverDescriptors();

// Whether `fd` is a stream socket in the listening state.
bool IsListeningStreamSocket(int fd);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SOCKET_ACTIVATION_H_
