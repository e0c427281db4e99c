// WebSecurity: the HTTP server's security set (TLS, users, headers) from the
// web configuration file, kept current while the service runs.
//
// Read reads the file and every file it names (certificate, key, client CA)
// through config/web_config.h, has the server judge what they hold (the
// certificates and keys in server/tls.h, the users in server/basic_auth.h)
// and builds the set. At start-up any failure fails set-up; the watcher is
// then made from that reading.
//
// While running, Check, which the HTTP server runs every kCheckInterval on
// its I/O context, compares each file's stamp (identity, size, modification
// time) with the one taken just before the file was last read, and reads them
// all again when one differs or when the last reading is to be tried again;
// CheckNow reads them again at once (SIGHUP). A file that changes while it is
// read is therefore read again at the next check. A valid new set takes effect
// for new connections and requests. What a failure keeps:
//   - a certificate, key or client CA that does not read, decode or match
//     (halfway through a rotation, say): the whole last good set, tried again
//     at every check;
//   - TLS settings that OpenSSL refuses: the last good TLS context, with the
//     file's new users and headers, tried again at every check;
//   - a configuration file that does not read, parse or check: nothing; it
//     fails closed, handshakes keep the last good TLS context and requests are
//     answered 500 until it is valid again.
// One error record per change says why. Whether TLS is on at all is fixed at
// start-up.
//
// Thread-safety: Current may be called from any thread at any time and never
// waits for a reading: the set in force is published whole and never changed
// (one atomic load of a shared pointer). Check and CheckNow may be called from
// any thread; they run one at a time.
#ifndef CORVANE_EXPORTER_WEB_SECURITY_H_
#define CORVANE_EXPORTER_WEB_SECURITY_H_

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/web_config.h"
#include "server/security.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::exporter {

// What tells that a file changed: its identity, size and modification time.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const;
};

// How the watcher reaches the files; tests give their own, so that a file
// changes exactly when they say.
struct WebFiles {
  // A file's stamp now; one with `exists` false when the file cannot be
  // looked at.
  std::function<FileStamp(const std::string& path)> stamp;
  // A file read whole.
  config::FileReader read;
};

// stat(2) and config::ReadConfigFile.
WebFiles SystemFiles();

class WebSecurity final : public server::SecuritySource {
 public:
  static constexpr std::chrono::seconds kCheckInterval{1};

  // The web configuration file as read at start-up.
  struct Reading {
    std::string path;
    std::shared_ptr<const server::SecuritySet> set;
    std::vector<std::string> files;  // the configuration file first
    std::vector<FileStamp> stamps;   // of `files`, each taken before the file was read
  };

  // Reads the web configuration file `path` and builds its set.
  static util::Result<Reading> Read(std::string path, const WebFiles& files = SystemFiles());

  // Watches the files of `initial`, serving its set until one changes.
  explicit WebSecurity(Reading initial, WebFiles files = SystemFiles());

  std::shared_ptr<const server::SecuritySet> Current() override;

  // Reads the files again if one changed since it was read, or if the last
  // reading is to be tried again.
  void Check();
  // Reads the files again now.
  void CheckNow();

  // Whether the port speaks TLS (fixed at start-up).
  bool Tls() const { return tls_; }

 private:
  // Reads the files and replaces the set in force; `before` are the stamps of
  // watched_ taken just before.
  void Reload(const std::vector<FileStamp>& before) REQUIRES(reloadMu_);
  void Publish(std::shared_ptr<const server::SecuritySet> set);
  // Logs a problem at error, once until it changes or goes.
  void LogOnce(const std::string& problem) REQUIRES(reloadMu_);

  // Fixed after construction.
  const std::string path_;
  const bool tls_;
  const WebFiles files_;

  // Read by Current without a lock (std::atomic_load), replaced whole under
  // reloadMu_ (std::atomic_store).
  std::shared_ptr<const server::SecuritySet> current_;

  // Taken by Check and CheckNow only, never by Current.
  util::Mutex reloadMu_;
  std::vector<std::string> watched_ GUARDED_BY(reloadMu_);  // the configuration file first
  // Of watched_, each taken before the file was read.
  std::vector<FileStamp> stamps_ GUARDED_BY(reloadMu_);
  // The last reading kept an old TLS set: read again at the next check.
  bool retry_ GUARDED_BY(reloadMu_) = false;
  std::string lastError_ GUARDED_BY(reloadMu_);  // logged once per change
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_WEB_SECURITY_H_
