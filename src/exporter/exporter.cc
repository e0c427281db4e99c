#include "exporter/exporter.h"

#include <malloc.h>
#include <sys/resource.h>

#include <thread>

#include "exporter/server.h"
#include "logger/logger.h"

namespace corvane::exporter {

util::Result<void> Run(std::string name, std::string version, std::string programName,
                       std::vector<std::string> args) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  Server s(std::move(name), std::move(version), std::move(programName), std::move(args));
  logger::Infof("{} version: {}\n", s.Name, s.Version);
  if (auto r = s.SetUp(); !r) {
    logger::Errorf("SetUp error: {}", r.error());
    return r;
  }
  std::thread serving([&s] {
    if (auto r = s.Run(); !r) {
      logger::Errorf("Run error: {}", r.error());
      s.Error = r.error();
    }
    s.Exit();
  });
  s.WaitForExit();
  s.Stop();
  serving.join();
  logger::Infof("Exit exporter server completed");
  if (s.Error) return *s.Error;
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
  // body ends up in an arena that never shrinks again.
  constexpr int kLargeBuffer = 256 * 1024;
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeBuffer);
}

}  // namespace corvane::exporter
