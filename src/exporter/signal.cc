#include "exporter/signal.h"

#include <csignal>

#include "logger/logger.h"

namespace corvane::exporter {
namespace {

const char* SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

void HandleSignals(asio::signal_set& signals, std::function<void()> action) {
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;  // cancelled: the watcher is going away
    // From here on a second signal takes its default action.
    boost::system::error_code ignored;
    signals.clear(ignored);
    logger::Infof("service received signal: {}", SignalText(signo));
    action();
  });
  auto& ioc = static_cast<asio::io_context&>(signals.get_executor().context());
  ioc.run();
}

SignalWatcher::SignalWatcher(std::function<void()> action)
    : signals_(ioc_, SIGINT, SIGTERM),
      thread_([this, action = std::move(action)] { HandleSignals(signals_, action); }) {}

SignalWatcher::~SignalWatcher() {
  ioc_.stop();
  thread_.join();
}

}  // namespace corvane::exporter
