#include "exporter/web_security.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/web_config.h"
#include "logger/logger.h"
#include "server/tls.h"

namespace corvane::exporter {
namespace {

// The set a loaded configuration gives, with `tls` as its TLS context.
std::shared_ptr<server::SecuritySet> SetOf(const config::WebConfig& web,
                                           std::shared_ptr<asio::ssl::context> tls) {
  auto set = std::make_shared<server::SecuritySet>();
  set->tls = std::move(tls);
  if (!web.users.empty()) set->users = std::make_shared<const server::Users>(web.users);
  set->headers = web.headers;
  return set;
}

util::Result<std::shared_ptr<asio::ssl::context>> TlsContextOf(const std::string& path,
                                                               const util::TlsSettings& tls) {
  auto context = server::NewTlsContext(tls);
  if (!context) return util::Error(fmt::format("{}: tls_server_config: {}", path, context.error()));
  return std::move(*context);
}

}  // namespace

bool WebSecurity::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

util::Result<WebSecurity::Reading> WebSecurity::Read(std::string path) {
  const std::vector<Stamp> stamps = StampsOf({path});
  const util::Result<config::WebConfig> web = config::LoadWebConfig(path);
  if (!web) return web.error();
  std::shared_ptr<asio::ssl::context> context;
  if (web->tls) {
    auto built = TlsContextOf(path, *web->tls);
    if (!built) return built.error();
    context = std::move(*built);
  }
  Reading r;
  r.path = std::move(path);
  r.set = SetOf(*web, std::move(context));
  r.files = web->files;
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
  config::WebConfigReading reading = config::ReadWebConfig(path_);
  if (!reading.files.empty() && reading.files != files_) {
    files_ = std::move(reading.files);
    stamps_ = StampsOf(files_);
  }
  if (!reading.config && reading.tlsFilesFailed) {
    // Halfway through a rotation, say: what served so far serves on.
    retry_ = true;
    LogOnce(fmt::format("{}; keeping the last good TLS set", reading.config.error()));
    return;
  }
  if (!reading.config) {
    LogOnce(fmt::format("Invalid web configuration, answering 500 until it is valid: {}",
                        reading.config.error()));
    auto broken = std::make_shared<server::SecuritySet>(*current_);
    broken->broken = true;
    current_ = std::move(broken);
    return;
  }
  const config::WebConfig& web = *reading.config;
  std::shared_ptr<asio::ssl::context> context = current_->tls;
  std::string problem;
  if (tls_ && !web.tls) {
    problem = fmt::format("{}: TLS stays on until a restart", path_);
  } else if (!tls_ && web.tls) {
    problem = fmt::format("{}: TLS stays off until a restart", path_);
  } else if (web.tls) {
    auto built = TlsContextOf(path_, *web.tls);
    if (built) {
      context = std::move(*built);
    } else {
      problem = fmt::format("{}; keeping the last good TLS set", built.error());
      retry_ = true;
    }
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
