// Server: the service object, built once from its resolved configuration,
// and its lifecycle.
//
// Set-up has two phases. ResolveServiceConfig (service_config.h) turns the
// command line and the files into one immutable ServiceConfig; Server::New,
// the composition root, builds the whole service from it: the selected
// collectors from the collector table, the one gatherer that owns them
// (Registry), the routes and request steps, the web-security watcher and the
// HTTP server. Nothing is changed after it is built. SetUp runs both phases.
//
// Serve runs on the serving thread: it starts the signal watcher, serves
// HTTP until the server is shut down or fails, records a failure, and closes
// the exit signal. Exit closes the exit signal once, from any thread;
// WaitForExit blocks until it is closed; Stop shuts the HTTP server down with
// a one-second deadline. The main flow calls SetUp, then WaitForExit and Stop
// while the serving thread runs Serve, and destroys the server after joining
// that thread.
//
// Thread-safety: everything built is fixed after New and read without locks;
// ServingError is written by the serving thread before it closes the exit
// signal and read by the main flow only after WaitForExit.
#ifndef CORVANE_EXPORTER_SERVER_H_
#define CORVANE_EXPORTER_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/command_line.h"
#include "exporter/netns_registry.h"
#include "exporter/registry.h"
#include "exporter/service_config.h"
#include "exporter/signal.h"
#include "exporter/web_security.h"
#include "server/http_server.h"
#include "server/router.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::exporter {

// Closed exactly once, never sent on; waiting on it ends when it is closed.
class ExitSignal {
 public:
  void Close();
  void Wait();

 private:
  std::once_flag callback_;  // the run-once guard
  util::Mutex mu_;
  util::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Server {
 public:
  // Builds the service from `config`; fails when the landing page or an
  // address handed over cannot be made.
  static util::Result<std::unique_ptr<Server>> New(ServiceConfig config);

  // Every thread the server started has been joined by then (Stop, and the
  // serving thread's end): the members go in the reverse of their order below.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The serving thread's work, from serving to closing the exit signal.
  void Serve();
  void Exit();
  void WaitForExit();
  void Stop();

  const ServiceConfig& Config() const { return config_; }
  const Registry& Collectors() const { return registry_; }
  // The failure with which serving ended, if it did; read after WaitForExit.
  const std::optional<util::Error>& ServingError() const { return servingError_; }

 private:
  explicit Server(ServiceConfig config);

  // The parts of the build, in their order.
  server::Router MetricsAndHealthRoutes();
  std::vector<server::HandlerFunc> RateLimitStep() const;
  util::Result<std::vector<std::string>> ServedAddresses() const;
  util::Result<void> AddLandingPageRoutes(server::Router& router) const;
  void LogExporterSettings() const;

  util::Result<void> Run();

  // Declared in the order they are built; destroyed in the reverse, which is
  // the order of shutdown:
  //   signals_      the watcher's thread is joined: no Exit and no re-reading
  //                 of the web configuration after it;
  //   server_       the HTTP server: its I/O threads returned at Stop; its
  //                 scrape pool and bcrypt thread are joined, its sessions
  //                 freed (see http_server.cc);
  //   webSecurity_  read by the sessions and the signal hook, both gone;
  //   netns_        the namespaces' collectors and the opener thread, joined;
  //   registry_     the collectors, which only the scrape pool ran;
  //   requests_     counted by the sessions, read by the self metrics;
  //   config_       read by everything above.
  // exitSignal_ and servingError_ are plain state of the main flow.
  const ServiceConfig config_;
  const std::shared_ptr<server::RequestCounts> requests_;  // null without self metrics
  const Registry registry_;
  const std::unique_ptr<const NetnsRegistry> netns_;  // null: the namespaces are not served
  const std::shared_ptr<WebSecurity> webSecurity_;    // null without a web configuration
  std::unique_ptr<server::HttpServer> server_;
  ExitSignal exitSignal_;
  std::optional<util::Error> servingError_;  // written by the serving thread only
  std::unique_ptr<SignalWatcher> signals_;   // started by Serve
};

// Both phases of set-up, for a command line that parsed: the configuration
// resolved, then the service built from it. A failure is logged at error as
// "SetUp error: %v" and returned.
util::Result<std::unique_ptr<Server>> SetUp(std::string name, std::string version,
                                            config::CommandLine options);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SERVER_H_
