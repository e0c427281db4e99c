// The signal watcher: SIGINT and SIGTERM end the service in order.
//
// HandleSignals waits on a set of both signals; on the first one it logs
// "service received signal: interrupt" (or "terminated") at info, runs the
// action once, and stops watching, so that a later signal takes its default
// action. It returns when it has run the action, or when the set's io_context
// is stopped. SignalWatcher registers the signals before its constructor
// returns and runs HandleSignals on a thread of its own.
#ifndef CORVANE_EXPORTER_SIGNAL_H_
#define CORVANE_EXPORTER_SIGNAL_H_

#include <functional>
#include <thread>

#include "util/beast.h"

namespace corvane::exporter {

void HandleSignals(asio::signal_set& signals, std::function<void()> action);

class SignalWatcher {
 public:
  // Starts watching.
  explicit SignalWatcher(std::function<void()> action);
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
