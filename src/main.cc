// corvane: exposes the network metrics of this host to Prometheus.
#include <cstdio>
#include <string>
#include <vector>

#include "corvane/version.h"
#include "exporter/exporter.h"
#include "exporter/signal.h"

namespace {

// Cuts after the last slash: "/usr/bin/corvane" gives "corvane", a path without a slash comes back
// whole, and one ending in a slash gives an empty string.
std::string BaseName(const char* path) {
  const std::string p = path != nullptr ? path : "corvane";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // These three calls come before Run, so they have returned before any of its work starts.
  corvane::exporter::IgnoreHangUps();
  corvane::exporter::LimitHeapGrowth();
  corvane::exporter::RaiseOpenFileLimit();
  const corvane::exporter::ProcessEnd end =
      corvane::exporter::Run("corvane", corvane::kVersion, BaseName(argv[0]),
                             std::vector<std::string>(argv + 1, argv + argc));
  // fputs stops at the first NUL byte, so text after one is not written.
  std::fputs(end.stdoutText.c_str(), stdout);
  std::fputs(end.stderrText.c_str(), stderr);
  return end.status;
}
