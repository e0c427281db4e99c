#include "exporter/web_security.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <utility>

#include "logger/logger.h"
#include "server/basic_auth.h"
#include "server/tls.h"

namespace corvane::exporter {
namespace {

// What a reading found wrong, which decides what the set in force becomes.
enum class Fault {
  kNone,
  kFile,        // the configuration file itself: the set fails closed
  kTlsFiles,    // a certificate, key or client CA: the whole last good set stays
  kTlsRefused,  // OpenSSL refuses a TLS setting: the last good TLS context stays
};

// One reading of the files and what the server makes of them.
struct Attempt {
  Fault fault = Fault::kNone;
  std::optional<util::Error> error;  // set with every fault
  // The file's configuration, when the file itself is valid, and its TLS
  // context, when one was built.
  std::optional<config::WebConfig> web;
  std::shared_ptr<asio::ssl::context> tls;
  std::vector<std::string> files;  // to watch; empty: those watched so far
  // Each file's stamp, taken before its first read in this attempt.
  std::map<std::string, FileStamp> stamps;
};

Attempt Failed(Attempt a, Fault fault, util::Error error) {
  a.fault = fault;
  a.error = std::move(error);
  return a;
}

// Why a user of the file could never log in, as a failure of the file.
std::optional<util::Error> UsersProblem(const config::WebConfig& web) {
  for (const auto& [user, origin] : web.userOrigins) {
    const auto entry = web.users.find(user);
    if (entry == web.users.end()) continue;
    if (const std::string problem = server::UserProblem(user, entry->second); !problem.empty()) {
      return util::Error(fmt::format("{}: {}", origin, problem));
    }
  }
  return std::nullopt;
}

Attempt ReadOnce(const std::string& path, const WebFiles& files) {
  Attempt a;
  config::WebConfigReading reading =
      config::ReadWebConfig(path, [&a, &files](const std::string& file) {
        a.stamps.try_emplace(file, files.stamp(file));
        return files.read(file);
      });
  a.files = std::move(reading.files);
  if (!reading.config) {
    const bool tlsFile = reading.fault == config::WebConfigFault::kTlsFile;
    return Failed(std::move(a), tlsFile ? Fault::kTlsFiles : Fault::kFile, reading.config.error());
  }
  if (std::optional<util::Error> users = UsersProblem(*reading.config)) {
    return Failed(std::move(a), Fault::kFile, std::move(*users));
  }
  a.web = std::move(*reading.config);
  if (!a.web->tls) return a;
  server::TlsContextOutcome built = server::NewTlsContext(*a.web->tls);
  if (built.context) {
    a.tls = std::move(*built.context);
    return a;
  }
  if (built.fault != server::TlsFault::kRefused) {
    a.web.reset();
    return Failed(std::move(a), Fault::kTlsFiles, built.context.error());
  }
  const util::Error& refused = built.context.error();
  return Failed(std::move(a), Fault::kTlsRefused,
                util::Wrap(refused, "{}: tls_server_config: {}", path, refused));
}

// The stamps of `watched`: each as taken before the file was read in
// `attempt`, else from `before` (the stamps of `previous`, taken before the
// attempt), else now.
std::vector<FileStamp> StampsOf(const std::vector<std::string>& watched, const Attempt& attempt,
                                const std::vector<std::string>& previous,
                                const std::vector<FileStamp>& before, const WebFiles& files) {
  std::vector<FileStamp> stamps;
  stamps.reserve(watched.size());
  for (const std::string& file : watched) {
    if (const auto read = attempt.stamps.find(file); read != attempt.stamps.end()) {
      stamps.push_back(read->second);
      continue;
    }
    size_t i = 0;
    while (i < previous.size() && previous[i] != file) ++i;
    stamps.push_back(i < previous.size() && i < before.size() ? before[i] : files.stamp(file));
  }
  return stamps;
}

std::vector<FileStamp> StampsNow(const std::vector<std::string>& watched, const WebFiles& files) {
  std::vector<FileStamp> stamps;
  stamps.reserve(watched.size());
  for (const std::string& file : watched) stamps.push_back(files.stamp(file));
  return stamps;
}

// The set a configuration gives, with `tls` as its TLS context.
std::shared_ptr<server::SecuritySet> SetOf(const config::WebConfig& web,
                                           std::shared_ptr<asio::ssl::context> tls) {
  auto set = std::make_shared<server::SecuritySet>();
  set->tls = std::move(tls);
  // With no users configured the pointer stays null rather than pointing to an empty list.
  if (!web.users.empty()) set->users = std::make_shared<const server::Users>(web.users);
  set->headers = web.headers;
  return set;
}

FileStamp StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

WebFiles SystemFiles() { return {StatFile, config::ReadConfigFile}; }

util::Result<WebSecurity::Reading> WebSecurity::Read(std::string path, const WebFiles& files) {
  Attempt a = ReadOnce(path, files);
  if (a.error) return *a.error;
  Reading r;
  r.stamps = StampsOf(a.files, a, {}, {}, files);
  r.files = std::move(a.files);
  r.set = SetOf(*a.web, std::move(a.tls));
  r.path = std::move(path);
  return r;
}

WebSecurity::WebSecurity(Reading initial, WebFiles files)
    : path_(std::move(initial.path)),
      tls_(initial.set->tls != nullptr),
      files_(std::move(files)),
      current_(std::move(initial.set)),
      watched_(std::move(initial.files)),
      stamps_(std::move(initial.stamps)) {}

// std::atomic<std::shared_ptr> of libstdc++ 12 releases its lock with a
// relaxed store after reading the pointer, a race that ThreadSanitizer
// reports; these functions copy the pointer under a mutex of the library's
// own, held for the copy alone.
std::shared_ptr<const server::SecuritySet> WebSecurity::Current() {
  return std::atomic_load(&current_);
}

void WebSecurity::Publish(std::shared_ptr<const server::SecuritySet> set) {
  std::atomic_store(&current_, std::move(set));
}

void WebSecurity::Check() {
  util::MutexLock lock(&reloadMu_);
  std::vector<FileStamp> now = StampsNow(watched_, files_);
  if (retry_ || now != stamps_) Reload(now);
}

void WebSecurity::CheckNow() {
  util::MutexLock lock(&reloadMu_);
  Reload(StampsNow(watched_, files_));
}

void WebSecurity::Reload(const std::vector<FileStamp>& before) {
  Attempt a = ReadOnce(path_, files_);
  std::vector<std::string> watched = a.files.empty() ? watched_ : std::move(a.files);
  stamps_ = StampsOf(watched, a, watched_, before, files_);
  watched_ = std::move(watched);
  retry_ = false;
  if (a.fault == Fault::kTlsFiles) {
    // Halfway through a rotation, say: what served so far serves on.
    retry_ = true;
    LogOnce(fmt::format("{}; keeping the last good TLS set", *a.error));
    return;
  }
  const std::shared_ptr<const server::SecuritySet> current = Current();
  if (a.fault == Fault::kFile) {
    LogOnce(
        fmt::format("Invalid web configuration, answering 500 until it is valid: {}", *a.error));
    auto broken = std::make_shared<server::SecuritySet>(*current);
    broken->broken = true;
    Publish(std::move(broken));
    return;
  }
  const config::WebConfig& web = *a.web;
  std::shared_ptr<asio::ssl::context> context = current->tls;
  std::string problem;
  if (tls_ && !web.tls) {
    problem = fmt::format("{}: TLS stays on until a restart", path_);
  } else if (!tls_ && web.tls) {
    problem = fmt::format("{}: TLS stays off until a restart", path_);
  } else if (a.fault == Fault::kTlsRefused) {
    problem = fmt::format("{}; keeping the last good TLS set", *a.error);
    retry_ = true;
  } else if (web.tls) {
    context = std::move(a.tls);
  }
  Publish(SetOf(web, std::move(context)));
  if (!problem.empty()) {
    LogOnce(problem);
    return;
  }
  lastError_.clear();
  logger::Infof("Web configuration {} read", path_);
}

// Compares with the last problem only: A, A, B, A gives three records.
void WebSecurity::LogOnce(const std::string& problem) {
  if (problem == lastError_) return;
  lastError_ = problem;
  logger::Errorf("{}", problem);
}

}  // namespace corvane::exporter
