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

void WaitForSignal(asio::signal_set& signals, const std::function<void()>& action,
                   const std::function<void()>& onHangUp) {
  // The three outlive every wait: HandleSignals runs the io_context on them.
  signals.async_wait([signals = &signals, action = &action, onHangUp = &onHangUp](
                         const boost::system::error_code& ec, int signo) {
    if (ec) return;  // cancelled: the watcher is going away
    if (signo == SIGHUP) {
      logger::Infof("SIGHUP received, still serving");
      if (*onHangUp) (*onHangUp)();
      WaitForSignal(*signals, *action, *onHangUp);
      return;
    }
    // From here on a second SIGINT or SIGTERM takes its default action.
    // Clearing the set gives SIGHUP back its default action too, which would
    // end the process: ignore it again.
    boost::system::error_code ignored;
    signals->clear(ignored);
    IgnoreHangUps();
    logger::Infof("service received signal: {}", SignalText(signo));
    (*action)();
  });
}

}  // namespace

void IgnoreHangUps() { std::signal(SIGHUP, SIG_IGN); }

void HandleSignals(asio::signal_set& signals, std::function<void()> action,
                   std::function<void()> onHangUp) {
  WaitForSignal(signals, action, onHangUp);
  auto& ioc = static_cast<asio::io_context&>(signals.get_executor().context());
  ioc.run();
}

SignalWatcher::SignalWatcher(std::function<void()> action, std::function<void()> onHangUp)
    : signals_(ioc_, SIGINT, SIGTERM, SIGHUP),
      thread_([this, action = std::move(action), onHangUp = std::move(onHangUp)] {
        HandleSignals(signals_, action, onHangUp);
      }) {}

SignalWatcher::~SignalWatcher() {
  ioc_.stop();
  thread_.join();
  // Taking the signals out of the set gives SIGHUP its default action back.
  boost::system::error_code ignored;
  signals_.clear(ignored);
  IgnoreHangUps();
}

}  // namespace corvane::exporter
