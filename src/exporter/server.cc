#include "exporter/server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "exporter/registry.h"
#include "logger/file_log.h"
#include "logger/logger.h"
#include "prom/handler.h"
#include "ratelimit/ratelimit_step.h"
#include "server/favicon.h"
#include "server/health.h"
#include "server/landing_page.h"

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
               std::vector<std::string> args)
    : Name(std::move(name)),
      Version(std::move(version)),
      programName_(std::move(programName)),
      args_(std::move(args)) {}

Server::~Server() = default;

util::Result<void> Server::SetUp() {
  const config::ParseOutcome parsed = config::ParseCommandLine(programName_, args_, &options_);
  if (!parsed.proceed) config::EndProcess(parsed);
  config::CheckOptions(options_);
  loadConfig();
  if (auto r = setupLog(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  if (auto r = setupHttpServer(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  if (auto r = config::Unpack(options_.configFile, ExporterConfig); !r) {
    logger::Error({"Failed to unpack config: ", r.error()});
    logger::Infof("Use default config");
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = options_.scrapeUri;
  return {};
}

void Server::loadConfig() { LoadConfig(options_.configFile, CommonConfig); }

util::Result<void> Server::setupLog() {
  const Logging& l = CommonConfig.Logging;
  return logger::SetupFileLog(l.LogPath, l.MaxSize, l.MaxAge, l.Level);
}

util::Result<void> Server::setupHttpServer() {
  RegisterPrometheus(promReg_);
  server::Router router;
  router.Handle(
      CommonConfig.MetricsPath,
      [this](const server::HttpRequest& r) {
        std::vector<std::string_view> encodings(r.acceptEncoding.begin(), r.acceptEncoding.end());
        return prom::ServeMetrics(promReg_, prom::ExpositionRequest{r.accept, encodings});
      },
      /*scrapeWork=*/true);
  router.Handle(
      "/healthz", [this](const server::HttpRequest& r) { return healthzHandler(r); },
      /*scrapeWork=*/false,
      [](const server::HttpRequest& r, const util::Error& e) {
        logger::WithFields({{"method", r.method}, {"path", r.path}, {"error", e}})
            .Error("Failed to write healthz response to client");
      });
  if (options_.useRateLimit) {
    auto limiter = ratelimit::RateLimiter::New(options_.rateLimitInterval, options_.rateLimitSize);
    if (!limiter) {
      logger::Errorf("ratelimit middleware init error: {}", limiter.error());
    } else {
      rateLimiter_ = std::move(*limiter);
      handlers_.push_back(ratelimit::Ratelimit(rateLimiter_));
    }
  }

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", address).c_str(),
             stdout);
  std::fflush(stdout);

  auto landingPage = server::NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!landingPage) {
    logger::Errorf("Failed to create landing page: {}", landingPage.error());
    return landingPage.error();
  }
  router.HandleFallback(std::move(*landingPage));
  router.Handle("/favicon.ico", server::FaviconHandler);

  server_ = std::make_unique<server::HttpServer>(
      address, std::move(router), handlers_,
      [](const util::Error& e) { logger::Errorf("{}; accepting again shortly", e); });
  logger::Infof("Server is running on {}", address);
  return {};
}

util::HttpAnswer Server::healthzHandler(const server::HttpRequest& request) const {
  return server::HealthzAnswer(Name, request);
}

util::Result<void> Server::Run() {
  signals_ = std::make_unique<SignalWatcher>([this] { Exit(); });
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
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
