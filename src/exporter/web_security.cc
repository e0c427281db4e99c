#include "exporter/web_security.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "config/web_config.h"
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

Attempt ReadOnce(const std::string& path) {
  Attempt a;
  config::WebConfigReading reading = config::ReadWebConfig(path);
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

// The set a configuration gives, with `tls` as its TLS context.
std::shared_ptr<server::SecuritySet> SetOf(const config::WebConfig& web,
                                           std::shared_ptr<asio::ssl::context> tls) {
  auto set = std::make_shared<server::SecuritySet>();
  set->tls = std::move(tls);
  if (!web.users.empty()) set->users = std::make_shared<const server::Users>(web.users);
  set->headers = web.headers;
  return set;
}

}  // namespace

bool WebSecurity::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

util::Result<WebSecurity::Reading> WebSecurity::Read(std::string path) {
  Attempt a = ReadOnce(path);
  if (a.error) return *a.error;
  Reading r;
  r.path = std::move(path);
  r.set = SetOf(*a.web, std::move(a.tls));
  r.files = std::move(a.files);
  r.stamps = StampsOf(r.files);
  return r;
}

WebSecurity::WebSecurity(Reading initial)
    : path_(std::move(initial.path)),
      tls_(initial.set->tls != nullptr),
      current_(std::move(initial.set)),
      files_(std::move(initial.files)),
      stamps_(std::move(initial.stamps)),
      lastCheck_(std::chrono::steady_clock::now()) {}

std::vector<WebSecurity::Stamp> WebSecurity::StampsOf(const std::vector<std::string>& files) {
  std::vector<Stamp> stamps(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (::stat(files[i].c_str(), &st) != 0) continue;
    stamps[i] = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  return stamps;
}

std::shared_ptr<const server::SecuritySet> WebSecurity::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCheck_ >= kCheckInterval) {
    lastCheck_ = now;
    if (retry_ || StampsOf(files_) != stamps_) Reload();
  }
  return current_;
}

void WebSecurity::CheckNow() {
  std::lock_guard<std::mutex> lock(mu_);
  lastCheck_ = std::chrono::steady_clock::now();
  Reload();
}

void WebSecurity::Reload() {
  // Taken before reading, so that a change made while reading is seen at the
  // next check.
  stamps_ = StampsOf(files_);
  retry_ = false;
  Attempt a = ReadOnce(path_);
  if (!a.files.empty() && a.files != files_) {
    files_ = std::move(a.files);
    stamps_ = StampsOf(files_);
  }
  if (a.fault == Fault::kTlsFiles) {
    // Halfway through a rotation, say: what served so far serves on.
    retry_ = true;
    LogOnce(fmt::format("{}; keeping the last good TLS set", *a.error));
    return;
  }
  if (a.fault == Fault::kFile) {
    LogOnce(
        fmt::format("Invalid web configuration, answering 500 until it is valid: {}", *a.error));
    auto broken = std::make_shared<server::SecuritySet>(*current_);
    broken->broken = true;
    current_ = std::move(broken);
    return;
  }
  const config::WebConfig& web = *a.web;
  std::shared_ptr<asio::ssl::context> context = current_->tls;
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
  current_ = SetOf(web, std::move(context));
  if (!problem.empty()) {
    LogOnce(problem);
    return;
  }
  lastError_.clear();
  logger::Infof("Web configuration {} read", path_);
}

void WebSecurity::LogOnce(const std::string& problem) {
  if (problem == lastError_) return;
  lastError_ = problem;
  logger::Errorf("{}", problem);
}

}  // namespace corvane::exporter
