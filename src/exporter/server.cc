#include "exporter/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "config/scrape_selection.h"
#include "corvane/revision.h"
#include "exporter/registry.h"
#include "exporter/socket_activation.h"
#include "exporter/web_security.h"
#include "kernel/attribute_ring.h"
#include "logger/file_log.h"
#include "logger/logger.h"
#include "prom/handler.h"
#include "server/favicon.h"
#include "server/health.h"
#include "server/landing_page.h"
#include "server/ratelimit_step.h"
#include "server/routes.h"
#include "util/quote.h"

namespace corvane::exporter {

void ExitSignal::Close() {
  std::call_once(callback_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

Server::Server(std::string name, std::string version, std::string programName,
               std::vector<std::string> args, ScrapeSources sources)
    : name_(std::move(name)),
      version_(std::move(version)),
      programName_(std::move(programName)),
      args_(std::move(args)),
      sources_(std::move(sources)) {}

Server::~Server() = default;

config::ParseOutcome Server::ParseCommandLine() {
  return config::ParseCommandLine(programName_, args_, &options_);
}

util::Result<void> Server::SetUp() {
  config::CheckOptions(options_);
  config::ConfigFile file = config::LoadConfigFile(options_.configFile);
  LoadConfig(file);
  if (auto r = SetupLog(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r.error();
  }
  if (auto r = SelectCollectors(file); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r.error();
  }
  if (auto r = SetupHttpServer(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r.error();
  }
  TakeExporterSettings(file);
  return {};
}

// Logs what reading the file found about the common configuration, on the
// start-up logging, and keeps it.
void Server::LoadConfig(config::ConfigFile& file) {
  for (const config::ConfigMessage& m : file.commonMessages) {
    logger::DefaultLogger().Logf(m.level, "{}", m.text);
  }
  commonConfig_ = std::move(file.common);
  std::string& path = commonConfig_.metricsPath;
  if (const std::string_view problem = server::MetricsPathProblem(path); !problem.empty()) {
    logger::Errorf("Invalid metricsPath {}: {}; using {}", util::Quote(path), problem,
                   config::kDefaultMetricsPath);
    path = config::kDefaultMetricsPath;
  }
}

util::Result<void> Server::SetupLog() {
  const config::Logging& l = commonConfig_.logging;
  return logger::SetupFileLog(l.logPath, l.maxSize, l.maxAge, l.level);
}

// Logs what reading the file found about the exporter settings, now on the
// configured logging, and lays the command line's scrape URI over them.
void Server::TakeExporterSettings(const config::ConfigFile& file) {
  for (const config::ConfigMessage& m : file.settingsMessages) {
    logger::DefaultLogger().Logf(m.level, "{}", m.text);
  }
  exporterConfig_ = file.settings;
  logger::Infof("Using command-line parameters to override configuration parameters");
  exporterConfig_.scrapeUri = options_.scrapeUri;
}

namespace {

// The way sysfs attribute files are read: through io_uring where this process
// may set up a ring, unless a test asks for one way.
util::Result<kernel::SysfsReader> ChooseSysfsReader(std::string_view asked) {
  if (asked == "plain") return kernel::SysfsReader::kPlain;
  if (asked != "auto" && asked != "io_uring") {
    return util::Error(fmt::format("invalid sysfs reader {}", util::Quote(asked)));
  }
  const util::Result<void> ring = kernel::CheckAttributeRing();
  if (ring) return kernel::SysfsReader::kIoUring;
  if (asked == "auto") return kernel::SysfsReader::kPlain;
  return util::Wrap(ring.error(), "io_uring is not available: {}", ring.error());
}

}  // namespace

// Registers the collectors the file and the command line select, in their
// fixed order, gives the per-device ones their filter and netclass its way of
// reading sysfs. A problem with these keys fails set-up: falling back to every
// device or every collector would do the opposite of what was asked.
util::Result<void> Server::SelectCollectors(const config::ConfigFile& file) {
  auto selection = config::ResolveScrapeSelection(file, options_);
  if (!selection) return selection.error();
  if (sources_.deviceFilter != nullptr) {
    auto filter =
        collectors::DeviceFilter::New(selection->devicesInclude, selection->devicesExclude);
    if (!filter) return filter.error();
    *sources_.deviceFilter = std::move(*filter);
  }
  Registry& registry = DefaultRegistry();
  const std::vector<std::string>& chosen = selection->collectors;
  for (NamedCollector& c : sources_.collectors) {
    if (std::find(chosen.begin(), chosen.end(), c.name) != chosen.end()) {
      registry.Register(std::move(c));
    }
  }
  sources_.collectors.clear();
  auto reader = ChooseSysfsReader(options_.sysfsReader);
  if (!reader) return reader.error();
  if (sources_.sysfsReader != nullptr) *sources_.sysfsReader = *reader;
  if (selection->selfMetrics) {
    registry.EnableSelfMetrics(version_, kRevision, std::string(kernel::SysfsReaderName(*reader)));
  }
  return {};
}

util::Result<void> Server::SetupHttpServer() {
  RegisterPrometheus(promReg_);
  if (auto r = LoadWebSecurity(); !r) return r;
  std::vector<int> sockets;
  if (options_.webSystemdSocket) {
    auto handedOver = HandedOverSockets();
    if (!handedOver) return handedOver.error();
    sockets = std::move(*handedOver);
  }
  server::Router router = MetricsAndHealthRoutes();
  AddRateLimitStep();
  std::vector<std::string> addresses;
  for (int fd : sockets) {
    auto address = server::SocketAddress(fd);
    if (!address) return address.error();
    addresses.push_back(std::move(*address));
  }
  if (sockets.empty()) addresses.push_back(ListenAddress());
  const std::string_view scheme = webSecurity_ != nullptr && webSecurity_->Tls() ? "https" : "http";
  for (const std::string& address : addresses) {
    std::fputs(
        fmt::format("Listening and serving {} on [{}://{}]\n", name_, scheme, address).c_str(),
        stdout);
  }
  std::fflush(stdout);
  if (auto r = AddLandingPageRoutes(router); !r) return r;
  server::HttpServerConfig config;
  config.address = ListenAddress();
  config.listenSockets = std::move(sockets);
  config.router = std::move(router);
  config.steps = handlers_;
  config.security = webSecurity_;
  config.onAcceptError = [](const util::Error& e) {
    logger::Errorf("{}; accepting again shortly", e);
  };
  server_ = std::make_unique<server::HttpServer>(std::move(config));
  for (const std::string& address : addresses) logger::Infof("Server is running on {}", address);
  return {};
}

util::Result<void> Server::LoadWebSecurity() {
  if (options_.webConfigFile.empty()) return {};
  auto security = WebSecurity::New(options_.webConfigFile);
  if (!security) return security.error();
  webSecurity_ = std::move(*security);
  return {};
}

// The sockets systemd handed over; the configured address and port are then
// not used.
util::Result<std::vector<int>> Server::HandedOverSockets() {
  const auto handedOver = HandedOverDescriptors();
  if (!handedOver) {
    return util::Wrap(handedOver.error(), "--web.systemd-socket: {}", handedOver.error());
  }
  const int n = *handedOver;
  if (n == 0) {
    return util::Error("--web.systemd-socket: systemd handed over no socket (LISTEN_FDS)");
  }
  std::vector<int> sockets;
  for (int fd = kListenFdsStart; fd < kListenFdsStart + n; ++fd) {
    if (!IsListeningStreamSocket(fd)) {
      return util::Error(
          fmt::format("--web.systemd-socket: descriptor {} is not a listening stream socket", fd));
    }
    sockets.push_back(fd);
  }
  logger::Infof("Serving on the socket handed over by systemd; address and port {} are not used",
                ListenAddress());
  return sockets;
}

server::Router Server::MetricsAndHealthRoutes() {
  server::Router router;
  router.Handle(
      commonConfig_.metricsPath,
      [this](const server::HttpRequest& r) {
        std::vector<std::string_view> encodings(r.acceptEncoding.begin(), r.acceptEncoding.end());
        return prom::ServeMetrics(promReg_, prom::ExpositionRequest{r.accept, encodings});
      },
      /*scrapeWork=*/true);
  router.Handle(std::string(server::kHealthzPath), server::HealthzHandler(name_),
                /*scrapeWork=*/false, [](const server::HttpRequest& r, const util::Error& e) {
                  logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", e}})
                      .Error("Failed to write healthz response to client");
                });
  return router;
}

// A limiter that cannot be built is only logged: the service then serves
// without one.
void Server::AddRateLimitStep() {
  if (!options_.useRateLimit) return;
  auto limiter = ratelimit::RateLimiter::New(options_.rateLimitInterval, options_.rateLimitSize);
  if (!limiter) {
    logger::Errorf("ratelimit middleware init error: {}", limiter.error());
    return;
  }
  rateLimiter_ = std::move(*limiter);
  handlers_.push_back(server::Ratelimit(rateLimiter_));
}

util::Result<void> Server::AddLandingPageRoutes(server::Router& router) {
  auto landingPage = server::NewLandingPage(
      "", name_,
      {{commonConfig_.metricsPath, "Metrics"}, {std::string(server::kHealthzPath), "Health Check"}},
      version_);
  if (!landingPage) {
    logger::Errorf("Failed to create landing page: {}", landingPage.error());
    return landingPage.error();
  }
  router.HandleFallback(std::move(*landingPage));
  router.Handle(std::string(server::kFaviconPath), server::FaviconHandler);
  return {};
}

std::string Server::ListenAddress() const {
  return fmt::format("{}:{}", commonConfig_.address, commonConfig_.port);
}

void Server::Serve() {
  if (auto r = Run(); !r) {
    logger::Errorf("Run error: {}", r.error());
    servingError_ = r.error();
  }
  Exit();
}

util::Result<void> Server::Run() {
  signals_ = std::make_unique<SignalWatcher>([this] { Exit(); },
                                             [this] {
                                               logger::ReopenLogFile();
                                               if (webSecurity_ != nullptr)
                                                 webSecurity_->CheckNow();
                                             });
  logger::Infof("{} sucessfully setup. SetUp running.", name_);
  logger::Infof("Runing  {}", name_);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto stopped = server_->Shutdown(deadline);
  if (!stopped && std::chrono::steady_clock::now() >= deadline) {
    logger::Warningf("Server shutdown timed out");
  } else if (!stopped) {
    logger::Errorf("Server Shutdown Error: {}", stopped.error());
  } else {
    logger::Infof("Server gracefully stopped");
  }
}

}  // namespace corvane::exporter
