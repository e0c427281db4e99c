#include "exporter/exporter.h"

#include <malloc.h>
#include <sys/resource.h>

#include <thread>

#include "corvane/version.h"
#include "exporter/check_config.h"
#include "exporter/server.h"
#include "logger/logger.h"

namespace corvane::exporter {

ProcessEnd Run(std::string name, std::string version, std::string programName,
               std::vector<std::string> args) {
  logger::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  config::CommandLine options;
  const config::ParseOutcome parsed = config::ParseCommandLine(programName, args, &options);
  // The check prints its problems and nothing else, so that a script can show
  // them as they are.
  if (parsed.proceed && options.checkConfig) {
    const std::vector<std::string> problems = CheckConfiguration(options);
    std::string text;
    for (const std::string& p : problems) text += p + "\n";
    return {problems.empty() ? 0 : 1, "", std::move(text)};
  }
  logger::Infof("{} version: {}\n", name, version);
  if (!parsed.proceed) return {parsed.status, parsed.stdoutText, parsed.stderrText};
  auto s = SetUp(std::move(name), std::move(version), std::move(options));
  if (!s) {
    logger::Errorf("SetUp error: {}", s.error());
    return {1, "", s.error().Text() + "\n"};
  }
  Server& server = **s;
  std::thread serving([&server] { server.Serve(); });
  server.WaitForExit();
  server.Stop();
  serving.join();
  logger::Infof("Exit exporter server completed");
  if (server.ServingError()) return {1, "", server.ServingError()->Text() + "\n"};
  return {};
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void LimitHeapGrowth() {
  // Without a fixed threshold glibc raises it after every large free, so a big
  // body ends up in an arena that never shrinks again. One arena: with two,
  // the two scrape threads each kept a scrape's worth of freed memory in
  // their own (3 MiB more after scrapes at 2000 devices), and what little
  // the threads allocate at once does not contend.
  constexpr int kLargeBuffer = 256 * 1024;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeBuffer);
}

}  // namespace corvane::exporter
