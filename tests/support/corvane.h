// CorvaneInstance: the real corvane binary, started inside a test's network
// namespace with a configuration file in a temporary directory (its log file
// goes there too), stopped with SIGTERM and reaped by its pid when the test
// ends; a stop that fails or does not end with status 0 fails the test.
#ifndef CORVANE_TESTS_SUPPORT_CORVANE_H_
#define CORVANE_TESTS_SUPPORT_CORVANE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exposition.h"
#include "files.h"
#include "http_client.h"
#include "netns.h"
#include "process.h"
#include "temp_dir.h"

namespace corvane::test {

// The binary under test.
std::string CorvaneBinary();

// The sources of the class attributes, for the tests that run once per source:
// "netlink" and "sysfs", given to the service as --netclass.source=<source>.
const std::vector<std::string>& NetClassSources();

// Checks that `needles` appear in `text` in this order (a log, a listing).
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles);

struct CorvaneOptions {
  int port = 9122;
  // Lines added to the generated configuration file (YAML), after `port`
  // and the log settings.
  std::string extraConfig;
  // Arguments added after --config.
  std::vector<std::string> args;
  // A program and its arguments that execute the binary in their place (the
  // service keeps their process id), or nothing.
  std::vector<std::string> wrapper;
  // Wait until /healthz answers before the constructor returns.
  bool waitReady = true;
};

class CorvaneInstance {
 public:
  CorvaneInstance(const NetNs& ns, CorvaneOptions options = {});
  ~CorvaneInstance();

  Subprocess& Process() { return *process_; }
  const TempDir& Dir() const { return dir_; }
  std::string ConfigPath() const { return dir_.File("corvane.yaml"); }
  std::string LogPath() const { return dir_.File("log/corvane.log"); }
  std::string Log() const { return ReadFile(LogPath()); }

  // True once /healthz answers 200, waiting at most `timeout`.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  HttpResponse Get(const std::string& target, const Headers& headers = {}) const;
  // GET of the metrics path, parsed; fails the test on a status other than 200.
  Exposition Scrape(const std::string& path = "/metrics") const;

  // Sends `signo` and waits for the exit; returns the exit status, or -1.
  int Stop(int signo, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  const NetNs& ns_;
  const CorvaneOptions options_;
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_CORVANE_H_
