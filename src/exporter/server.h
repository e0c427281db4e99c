// Server: the service object and its lifecycle.
//
// ParseCommandLine is the first set-up step; it logs nothing and returns the
// parser's outcome: go on, or print help, a manual page or an error line and
// exit (main prints; no library ends the process). SetUp runs the other steps
// in their fixed order (option checks, configuration file, logging, the
// collectors and their device filter, HTTP, exporter settings).
// Serve runs on the serving thread: it serves HTTP, watching SIGINT and
// SIGTERM meanwhile, until the server is shut down or fails, records a
// failure, and closes the exit signal. Exit closes the exit signal once, from
// any thread; WaitForExit blocks until it is closed; Stop shuts the HTTP
// server down with a one-second deadline. The main flow calls SetUp,
// WaitForExit and Stop.
//
// Thread-safety: the configuration is fixed after SetUp and read without
// locks; ServingError is written by the serving thread before it closes the
// exit signal and read by the main flow only after WaitForExit.
#ifndef CORVANE_EXPORTER_SERVER_H_
#define CORVANE_EXPORTER_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/config_file.h"
#include "config/options.h"
#include "exporter/scrape_sources.h"
#include "exporter/signal.h"
#include "exporter/web_security.h"
#include "prom/registry.h"
#include "ratelimit/ratelimit.h"
#include "server/http_request.h"
#include "server/http_server.h"
#include "server/request.h"
#include "server/router.h"
#include "util/error.h"
#include "util/result.h"

namespace corvane::exporter {

// Closed exactly once, never sent on; waiting on it ends when it is closed.
class ExitSignal {
 public:
  void Close();
  void Wait();

 private:
  std::once_flag callback_;  // the run-once guard
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

class Server {
 public:
  // `args` is the command line without the program name; `sources` are the
  // collectors that set-up may register.
  Server(std::string name, std::string version, std::string programName,
         std::vector<std::string> args, ScrapeSources sources = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  config::ParseOutcome ParseCommandLine();
  // After a ParseCommandLine that proceeded; fails with the failure of a step.
  util::Result<void> SetUp();

  // The serving thread's work, from serving to closing the exit signal.
  void Serve();
  void Exit();
  void WaitForExit();
  void Stop();

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  // Fixed after SetUp.
  const config::CommandLine& Options() const { return options_; }
  const config::Config& CommonConfig() const { return commonConfig_; }
  const config::Settings& ExporterConfig() const { return exporterConfig_; }
  // The failure with which serving ended, if it did; read after WaitForExit.
  const std::optional<util::Error>& ServingError() const { return servingError_; }

 private:
  // The set-up steps.
  void LoadConfig(config::ConfigFile& file);
  util::Result<void> SetupLog();
  util::Result<void> SelectCollectors(const config::ConfigFile& file);
  util::Result<void> SetupHttpServer();
  void TakeExporterSettings(const config::ConfigFile& file);

  // The parts of the HTTP set-up.
  util::Result<void> LoadWebSecurity();
  util::Result<std::vector<int>> HandedOverSockets();
  server::Router MetricsAndHealthRoutes();
  void AddRateLimitStep();
  util::Result<void> AddLandingPageRoutes(server::Router& router);
  std::string ListenAddress() const;

  util::Result<void> Run();

  // Fixed after construction.
  const std::string name_;
  const std::string version_;
  const std::string programName_;
  const std::vector<std::string> args_;
  ScrapeSources sources_;  // emptied by SetUp

  // Fixed after SetUp.
  config::CommandLine options_;
  config::Config commonConfig_;
  config::Settings exporterConfig_;
  std::shared_ptr<ratelimit::RateLimiter> rateLimiter_;  // set when rate limiting is on
  prom::Registry promReg_;
  std::vector<server::HandlerFunc> handlers_;
  std::shared_ptr<WebSecurity> webSecurity_;  // set when a web configuration is given
  std::unique_ptr<server::HttpServer> server_;

  ExitSignal exitSignal_;
  std::optional<util::Error> servingError_;  // written by the serving thread only
  std::unique_ptr<SignalWatcher> signals_;   // started by Run
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SERVER_H_
