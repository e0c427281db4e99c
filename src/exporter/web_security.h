// WebSecurity: the HTTP server's security set (TLS, users, headers) from the
// web configuration file, kept current while the service runs.
//
// Read reads the file and every file it names (certificate, key, client CA)
// through config/web_config.h, has the server judge what they hold (the
// certificates and keys in server/tls.h, the users in server/basic_auth.h)
// and builds the set. At start-up any failure fails set-up; the watcher is
// then made from that reading. While running, Current()
// looks at the files' identity, size and modification time at most once per
// kCheckInterval (new connections and requests call it) and re-reads them
// when one changed; CheckNow re-reads at once (SIGHUP). A valid new set takes
// effect for new connections and requests. A certificate and key that do not
// load or match (halfway through a rotation, say) keep the last good TLS set
// and are tried again at the next check. A file that does not read or parse
// fails closed: handshakes keep the last good TLS set and requests are
// answered 500, until it is valid again; one error record per change says
// why. Whether TLS is on at all is fixed at start-up.
//
// Thread-safety: Current and CheckNow may be called from any thread.
#ifndef CORVANE_EXPORTER_WEB_SECURITY_H_
#define CORVANE_EXPORTER_WEB_SECURITY_H_

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/security.h"
#include "util/result.h"

namespace corvane::exporter {

class WebSecurity final : public server::SecuritySource {
 public:
  static constexpr std::chrono::seconds kCheckInterval{1};

  // What tells a file changed.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Stamp& o) const;
  };

  // The web configuration file as read at start-up.
  struct Reading {
    std::string path;
    std::shared_ptr<const server::SecuritySet> set;
    std::vector<std::string> files;  // the configuration file first
    std::vector<Stamp> stamps;       // of `files`, as they were after the reading
  };

  // Reads the web configuration file `path` and builds its set.
  static util::Result<Reading> Read(std::string path);

  // Watches the files of `initial`, serving its set until one changes.
  explicit WebSecurity(Reading initial);

  std::shared_ptr<const server::SecuritySet> Current() override;
  void CheckNow();

  // Whether the port speaks TLS (fixed at start-up).
  bool Tls() const { return tls_; }

 private:
  static std::vector<Stamp> StampsOf(const std::vector<std::string>& files);
  // Re-reads the files and replaces the set in force. Requires mu_.
  void Reload();
  // Logs a problem at error, once until it changes or goes. Requires mu_.
  void LogOnce(const std::string& problem);

  // Fixed after construction.
  const std::string path_;
  const bool tls_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const server::SecuritySet> current_;
  std::vector<std::string> files_;  // the configuration file first
  std::vector<Stamp> stamps_;
  std::chrono::steady_clock::time_point lastCheck_;
  bool retry_ = false;     // the last reading kept an old TLS set: read again at the next check
  std::string lastError_;  // logged once per change
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_WEB_SECURITY_H_
