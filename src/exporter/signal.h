// The signal watcher: SIGINT and SIGTERM end the service in order; SIGHUP
// does not end it.
//
// HandleSignals waits on a set of the three signals. On SIGHUP it logs
// "SIGHUP received, still serving" at info, runs `onHangUp` (when given) and
// waits again. On the first SIGINT or SIGTERM it logs "service received
// signal: interrupt" (or "terminated") at info, runs `action` once and stops
// watching, so that a later SIGINT or SIGTERM takes its default action, while
// SIGHUP stays ignored through the stop sequence. It returns when it has run
// the action, or when the set's io_context is stopped. SignalWatcher registers
// the signals before its constructor returns and runs HandleSignals on a
// thread of its own.
//
// Before the watcher starts, and after it ends, SIGHUP is ignored
// (IgnoreHangUps): a daemon must not die when its terminal or session goes.
#ifndef CORVANE_EXPORTER_SIGNAL_H_
#define CORVANE_EXPORTER_SIGNAL_H_

#include <functional>
#include <thread>

#include "util/beast.h"

namespace corvane::exporter {

// Sets SIGHUP to be ignored by the process. main calls it first.
void IgnoreHangUps();

void HandleSignals(asio::signal_set& signals, std::function<void()> action,
                   std::function<void()> onHangUp = {});

class SignalWatcher {
 public:
  // Starts watching.
  explicit SignalWatcher(std::function<void()> action, std::function<void()> onHangUp = {});
  // Stops watching; does not run the action.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  asio::io_context ioc_;
  asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SIGNAL_H_
