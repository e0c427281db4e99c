/*
 * Builds the service from its configuration, runs it and shuts it down. SetUp resolves the
 * configuration and calls Server::New, which assembles registries, routes, rate limiting and the
 * HTTP server without starting to serve. Serve then runs the listener through Run, while
 * WaitForExit blocks until the exit signal is closed, either by the signal watcher's callback or
 * by Serve once Run has returned. Closing that signal does not stop the listener; Stop does, with
 * a deadline. The route handlers hold a plain pointer to the Server, so it must outlive their use.
 */
#include "exporter/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "corvane/revision.h"
#include "exporter/collector_table.h"
#include "logger/collector_logger.h"
#include "logger/logger.h"
#include "prom/handler.h"
#include "ratelimit/per_client.h"
#include "ratelimit/ratelimit.h"
#include "server/favicon.h"
#include "server/health.h"
#include "server/landing_page.h"
#include "server/ratelimit_step.h"
#include "server/routes.h"

namespace corvane::exporter {
namespace {

// Both registries build their collectors from this context, so the host's path and the namespaces'
// path follow the same filter and settings. The values are matched to the fields by position.
CollectorContext ContextOf(const ServiceConfig& c) {
  return {logger::DefaultCollectorLogger(),
          c.deviceFilter,
          c.netclassSource,
          c.selection.netstatFields,
          c.selection.socketsMaxPorts,
          c.selection.ethtoolInclude,
          c.selection.ethtoolExclude};
}

std::vector<NamedCollector> CollectorsOf(const ServiceConfig& c) {
  return BuildCollectors(c.selection.collectors, ContextOf(c));
}

// The registry of the namespaces' path: the same collectors, but for those
// that read only what the host has.
std::unique_ptr<const NetnsRegistry> NetnsRegistryOf(const ServiceConfig& c) {
  // The null result is what later turns the feature off: MetricsAndHealthRoutes then adds no route
  // and AddLandingPageRoutes no link.
  if (!c.selection.netns.enabled) return nullptr;
  std::vector<std::string> names;
  for (const std::string& name : c.selection.collectors) {
    const auto* known =
        std::find_if(config::kCollectors.begin(), config::kCollectors.end(),
                     [&](const config::CollectorName& k) { return k.name == name; });
    // A name missing from the table is dropped just like a host-wide one. The end test has to come
    // first, since known may not be dereferenced there.
    if (known != config::kCollectors.end() && !known->hostWide) names.push_back(name);
  }
  auto opener = kernel::NetnsOpener::New();
  // Logged but not returned as an error, so the rest of the service still starts; the registry is
  // then built with a null opener.
  if (!opener) logger::Errorf("Cannot start the network namespace opener: {}", opener.error());
  return std::make_unique<const NetnsRegistry>(BuildCollectors(names, ContextOf(c)),
                                               c.selection.netns, c.netnsNames, c.deviceFilter,
                                               opener ? std::move(*opener) : nullptr);
}

std::unique_ptr<const SelfMetrics> SelfMetricsOf(
    const ServiceConfig& c, std::shared_ptr<const server::RequestCounts> requests) {
  if (!c.selection.selfMetrics) return nullptr;
  return std::make_unique<SelfMetrics>(
      BuildInfo{c.version, kRevision,
                std::string(collectors::NetClassSourceName(c.netclassSource))},
      std::move(requests));
}

// The routes of the service, for the request counts: one label each.
std::shared_ptr<server::RequestCounts> RequestCountsOf(const ServiceConfig& c) {
  // Follows the same switch as SelfMetricsOf, so requests are not counted when no metric would
  // report them.
  if (!c.selection.selfMetrics) return nullptr;
  std::vector<std::string> paths = {c.common.metricsPath, std::string(server::kHealthzPath),
                                    std::string(server::kLandingPagePath),
                                    std::string(server::kFaviconPath)};
  if (c.selection.netns.enabled) paths.push_back(c.selection.netns.path);
  return std::make_shared<server::RequestCounts>(std::move(paths));
}

// One collection of the metrics path, answered for every request that shares it.
class MetricsCollection final : public server::Collection {
 public:
  explicit MetricsCollection(prom::Gathered gathered) : answers_(std::move(gathered)) {}

  util::HttpAnswer Answer(const server::HttpRequest& r, bool alone) override {
    // These views point into the request's own strings, so they are valid only while r is.
    std::vector<std::string_view> encodings(r.acceptEncoding.begin(), r.acceptEncoding.end());
    return answers_.Answer(prom::ExpositionRequest{r.accept, std::move(encodings)}, alone);
  }

 private:
  prom::ScrapeAnswers answers_;
};

std::shared_ptr<WebSecurity> WebSecurityOf(const ServiceConfig& c) {
  if (!c.security) return nullptr;
  return std::make_shared<WebSecurity>(*c.security);
}

}  // namespace

void ExitSignal::Close() {
  // Exit can be called by both the signal watcher and Serve; call_once makes the later calls do
  // nothing. The flag is set under the mutex so that a waiter cannot find it false and then miss
  // the wake-up.
  std::call_once(callback_, [this] {
    util::MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  });
}

void ExitSignal::Wait() {
  util::MutexLock lock(&mu_);
  // The condition is on the flag, not on the wake-up, so a Wait that begins after Close returns at
  // once.
  cv_.Wait(&mu_, [this] {
    // Tells the thread-safety analysis that the lock is held here, which it cannot see through the
    // lambda.
    mu_.AssertHeld();
    return closed_;
  });
}

// Initialisers run in the order the members are declared, so config_ must be declared before the
// others, which read it, and requests_ before registry_. They read config_ because the parameter
// has been moved from.
Server::Server(ServiceConfig config)
    : config_(std::move(config)),
      requests_(RequestCountsOf(config_)),
      registry_(CollectorsOf(config_), SelfMetricsOf(config_, requests_), config_.deviceFilter),
      netns_(NetnsRegistryOf(config_)),
      webSecurity_(WebSecurityOf(config_)) {}

Server::~Server() = default;

util::Result<std::unique_ptr<Server>> Server::New(ServiceConfig config) {
  // Put on the heap before the routes are made: their handlers capture this, so the address must
  // stay the same from here on.
  std::unique_ptr<Server> s(new Server(std::move(config)));
  server::Router router = s->MetricsAndHealthRoutes();
  std::vector<server::HandlerFunc> steps = s->RateLimitStep();
  auto addresses = s->ServedAddresses();
  if (!addresses) return addresses.error();
  const std::string_view scheme =
      s->webSecurity_ != nullptr && s->webSecurity_->Tls() ? "https" : "http";
  // Before the socket is bound: a later listen failure still follows it.
  for (const std::string& address : *addresses) {
    std::fputs(
        fmt::format("Listening and serving {} on [{}://{}]\n", s->config_.name, scheme, address)
            .c_str(),
        stdout);
  }
  // Standard output is usually fully buffered when it goes to a pipe or a file, so without the
  // flush the lines could stay unseen while the server runs.
  std::fflush(stdout);
  // This has to come before the router is moved into the HTTP configuration below.
  if (auto r = s->AddLandingPageRoutes(router); !r) return r.error();
  server::HttpServerConfig http;
  http.addresses = s->config_.listenAddresses;
  http.listenSockets = s->config_.listenSockets;
  http.router = std::move(router);
  http.steps = std::move(steps);
  // The same object that the self metrics take their snapshot from, or null when they are off.
  http.requestCounts = s->requests_;
  http.security = s->webSecurity_;
  // The timer's callback holds its own shared pointer, so the object stays alive for as long as
  // the callback does.
  if (s->webSecurity_ != nullptr) {
    // The files are looked at on the server's timer, never by a request.
    http.periodic = {WebSecurity::kCheckInterval,
                     [security = s->webSecurity_] { security->Check(); }};
  }
  http.onAcceptError = [](const util::Error& e) {
    logger::Errorf("{}; accepting again shortly", e);
  };
  http.onAcceptRecovered = [](uint64_t failures) {
    logger::Infof("Accepting connections again after {} failed attempts", failures);
  };
  http.limits.maxWaitingScrapes = static_cast<size_t>(s->config_.limits.maxWaitingScrapes);
  http.limits.maxConnectionsPerClient =
      static_cast<size_t>(s->config_.limits.maxConnectionsPerClient);
  s->server_ = std::make_unique<server::HttpServer>(std::move(http));
  for (const std::string& address : *addresses) logger::Infof("Server is running on {}", address);
  s->LogExporterSettings();
  return s;
}

server::Router Server::MetricsAndHealthRoutes() {
  server::Router router;
  // Each collection runs one Gather, and its MetricsCollection then answers the requests that
  // share it.
  router.HandleCollected(config_.common.metricsPath, [this] {
    return std::make_unique<MetricsCollection>(registry_.Gather());
  });
  if (netns_ != nullptr) {
    router.HandleCollected(config_.selection.netns.path, [this] {
      return std::make_unique<MetricsCollection>(netns_->Gather());
    });
  }
  router.Handle(std::string(server::kHealthzPath), server::HealthzHandler(config_.name),
                /*scrapeWork=*/false, [](const server::HttpRequest& r, const util::Error& e) {
                  logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", e}})
                      .Error("Failed to write healthz response to client");
                });
  return router;
}

// A limiter that cannot be built is only logged: the service then serves
// without one.
std::vector<server::HandlerFunc> Server::RateLimitStep() const {
  const config::CommandLine& o = config_.options;
  // An empty list means that requests pass through no rate limit step.
  if (!o.useRateLimit) return {};
  if (config_.limits.rateLimitPerClient) {
    auto limiter = ratelimit::PerClientLimiter::New(o.rateLimitInterval, o.rateLimitSize);
    if (!limiter) {
      logger::Errorf("ratelimit middleware init error: {}", limiter.error());
      return {};
    }
    return {server::RatelimitPerClient(std::move(*limiter))};
  }
  // The same interval and size feed either limiter, so the per-client setting changes which
  // limiter applies them and not their values.
  auto limiter = ratelimit::RateLimiter::New(o.rateLimitInterval, o.rateLimitSize);
  if (!limiter) {
    logger::Errorf("ratelimit middleware init error: {}", limiter.error());
    return {};
  }
  return {server::Ratelimit(std::move(*limiter))};
}

// The addresses of the listening line: those of the sockets handed over, or
// the configured one.
util::Result<std::vector<std::string>> Server::ServedAddresses() const {
  std::vector<std::string> addresses;
  for (int fd : config_.listenSockets) {
    auto address = server::SocketAddress(fd);
    // One socket whose address cannot be read fails the whole set-up, as New returns this error.
    if (!address) return address.error();
    addresses.push_back(std::move(*address));
  }
  // With two sockets handed over, their two addresses are returned and the configured ones are
  // not; these serve only when no socket was given.
  if (addresses.empty()) addresses = config_.listenAddresses;
  return addresses;
}

util::Result<void> Server::AddLandingPageRoutes(server::Router& router) const {
  std::vector<server::LandingPageLinks> links = {
      {config_.common.metricsPath, "Metrics"}, {std::string(server::kHealthzPath), "Health Check"}};
  // Tests the same pointer as the route does, so the page does not link to a path that has no
  // handler.
  if (netns_ != nullptr) links.push_back({config_.selection.netns.path, "Network namespaces"});
  auto landingPage = server::NewLandingPage("", config_.name, links, config_.version);
  if (!landingPage) {
    logger::Errorf("Failed to create landing page: {}", landingPage.error());
    return landingPage.error();
  }
  router.HandleFallback(std::move(*landingPage));
  router.Handle(std::string(server::kFaviconPath), server::FaviconHandler);
  return {};
}

// What the file said about the exporter settings, now on the configured
// logging, and that the command line's scrape URI lies over them.
void Server::LogExporterSettings() const {
  for (const config::ConfigMessage& m : config_.settingsMessages) {
    logger::DefaultLogger().Logf(m.level, "{}", m.text);
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
}

void Server::Serve() {
  if (auto r = Run(); !r) {
    logger::Errorf("Run error: {}", r.error());
    // Stored before Exit, so that a thread woken from WaitForExit by that call finds the error
    // already set.
    servingError_ = r.error();
  }
  // Also runs after a clean end, since a thread in WaitForExit would otherwise go on waiting for a
  // signal.
  Exit();
}

util::Result<void> Server::Run() {
  // Set up before ListenAndServe so that signals are handled from the start of serving. Both
  // callbacks use this, so the watcher must not outlive the Server.
  signals_ = std::make_unique<SignalWatcher>([this] { Exit(); },
                                             [this] {
                                               // The log file is reopened first, so that what the
                                               // security check may log goes to the new file.
                                               logger::ReopenLogFile();
                                               if (webSecurity_ != nullptr)
                                                 webSecurity_->CheckNow();
                                             });
  logger::Infof("{} sucessfully setup. SetUp running.", config_.name);
  logger::Infof("Runing  {}", config_.name);
  auto served = server_->ListenAndServe();
  if (!served) {
    logger::Errorf("ListenAndServe Error: {}\n", served.error());
    return served;
  }
  return {};
}

void Server::Exit() { exitSignal_.Close(); }

void Server::WaitForExit() { exitSignal_.Wait(); }

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // The steady clock keeps the one second from stretching or shrinking when the system time is
  // changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto stopped = server_->Shutdown(deadline);
  // The kind of failure is told by the clock, not by the error: one returned after 0.2 seconds is
  // logged as an error, one returned after the full second as a timeout.
  if (!stopped && std::chrono::steady_clock::now() >= deadline) {
    logger::Warningf("Server shutdown timed out");
  } else if (!stopped) {
    logger::Errorf("Server Shutdown Error: {}", stopped.error());
  } else {
    logger::Infof("Server gracefully stopped");
  }
}

util::Result<std::unique_ptr<Server>> SetUp(std::string name, std::string version,
                                            config::CommandLine options) {
  auto config = ResolveServiceConfig(std::move(name), std::move(version), std::move(options));
  // Either failure below is both logged and returned, so the caller gets the error as well as the
  // log line.
  if (!config) {
    logger::Errorf("SetUp error: {}", config.error());
    return config.error();
  }
  auto server = Server::New(std::move(*config));
  if (!server) {
    logger::Errorf("SetUp error: {}", server.error());
    return server.error();
  }
  return server;
}

}  // namespace corvane::exporter
