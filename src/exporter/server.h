// Server: the service object and its lifecycle.
//
// SetUp runs the set-up steps in their fixed order (command line, configuration
// file, logging, HTTP, exporter settings); a bad command line, or a request
// for help, ends the process there with the parser's output (status 1 or 0).
// Run serves HTTP on the calling thread until the server is shut down,
// watching SIGINT and SIGTERM meanwhile; Exit closes the exit signal once,
// from any thread; WaitForExit blocks until it is closed; Stop shuts the HTTP
// server down with a one-second deadline. The main flow calls SetUp,
// WaitForExit and Stop; one serving thread calls Run.
#ifndef CORVANE_EXPORTER_SERVER_H_
#define CORVANE_EXPORTER_SERVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/settings.h"
#include "exporter/config.h"
#include "exporter/signal.h"
#include "prom/registry.h"
#include "ratelimit/ratelimit.h"
#include "server/http_request.h"
#include "server/http_server.h"
#include "server/request.h"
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
  // `args` is the command line without the program name.
  Server(std::string name, std::string version, std::string programName,
         std::vector<std::string> args);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  util::Result<void> SetUp();
  util::Result<void> Run();
  void Exit();
  void WaitForExit();
  void Stop();

  // Fixed after SetUp.
  const std::string Name;
  const std::string Version;
  Config CommonConfig;
  config::Settings ExporterConfig;

  // The parsed command line; fixed after SetUp.
  const config::CommandLine& Options() const { return options_; }

  // The error with which serving ended; written by the serving thread before
  // it calls Exit, read by the main flow after the exit signal.
  std::optional<util::Error> Error;

 private:
  util::Result<void> setupLog();
  util::Result<void> setupHttpServer();
  void loadConfig();
  util::HttpAnswer healthzHandler(const server::HttpRequest& request) const;

  const std::string programName_;
  const std::vector<std::string> args_;
  config::CommandLine options_;
  std::shared_ptr<ratelimit::RateLimiter> rateLimiter_;  // set when rate limiting is on
  prom::Registry promReg_;
  std::vector<server::HandlerFunc> handlers_;
  ExitSignal exitSignal_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<SignalWatcher> signals_;
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SERVER_H_
