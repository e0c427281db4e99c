// The web configuration file's reading on arbitrary input, by the reader
// alone and as start-up reads it (the server judging certificates, keys and
// users): never a crash or an exception, and every failure is a text that
// begins with the file's path.
// Each input is written to one file in a directory of the fuzzer's own, where
// the relative paths in it resolve (to nothing, or to that file itself).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/web_config.h"
#include "exporter/web_security.h"

namespace {

std::string& Dir() {
  static std::string dir;
  return dir;
}

std::string File() { return Dir() + "/web.yml"; }

// Whether a failure's text names the file first.
bool NamesTheFile(const corvane::util::Error& e) {
  return e.Text().size() > File().size() && e.Text().compare(0, File().size(), File()) == 0;
}

void RemoveDir() {
  ::unlink(File().c_str());
  ::rmdir(Dir().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An input may name /dev/stdin as a certificate: it must not wait on a terminal.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/corvane-web-config-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  Dir() = pattern;
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  const auto web = corvane::config::LoadWebConfig(File());
  if (!web) {
    if (!NamesTheFile(web.error())) std::abort();
    return 0;
  }
  if (web->files.empty() || web->files.front() != File()) std::abort();
  if (web->tls && (web->tls->certPem.empty() || web->tls->keyPem.empty())) std::abort();
  const auto judged = corvane::exporter::WebSecurity::Read(File());
  if (!judged) {
    if (!NamesTheFile(judged.error())) std::abort();
    return 0;
  }
  if (judged->files != web->files) std::abort();
  return 0;
}
