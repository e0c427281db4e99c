// WebConfigFiles: the certificates, keys and broken files that tests of the
// web configuration read, made with the openssl command in a directory of
// their own (removed with the object), and the small text helpers those
// tests share.
//
// The directory holds server.crt and server.key (a self-signed EC P-256
// certificate for localhost and its key), ca.crt and ca.key (another
// self-signed pair, named client-ca), encrypted.key (server.key under a
// password), garbage.pem (no PEM at all), both.pem (server.key, then
// server.crt) and adir (a directory). Tests write their own files beside them.
//
//   files_ = std::make_unique<test::WebConfigFiles>();  // once per suite
//   if (!files_->Made()) ...;  // the openssl command is missing or failed
//   const std::string cert = files_->Text("server.crt");
//
// Not thread-safe.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FILES_H_
#define CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FILES_H_

#include <string>
#include <string_view>

#include "temp_dir.h"

namespace corvane::test {

class WebConfigFiles {
 public:
  WebConfigFiles();
  WebConfigFiles(const WebConfigFiles&) = delete;
  WebConfigFiles& operator=(const WebConfigFiles&) = delete;

  // Whether the openssl command made every file.
  bool Made() const { return made_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }
  // The content of the file `name` in the directory.
  std::string Text(std::string_view name) const;

 private:
  TempDir dir_;
  bool made_ = false;
};

// `s` in single quotes for the shell.
std::string ShellQuote(const std::string& s);

// Runs a shell command with its output discarded; whether it exited with 0.
bool RunQuietly(const std::string& command);

bool HasCommand(const std::string& name);

// `text` as a YAML block scalar at `indent` spaces.
std::string Block(const std::string& text, int indent);

// Replaces every "{dir}" and "{file}" in `s`.
std::string Expand(std::string s, const std::string& dir, const std::string& file);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FILES_H_
