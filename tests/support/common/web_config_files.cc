/*
 * Makes certificates, keys and broken files by running openssl through the shell, and holds the
 * text helpers that put them into YAML. The constructor records the outcome of the openssl
 * commands in made_ instead of throwing, so a caller checks Made() before relying on their files.
 * Paths go into commands through ShellQuote, and RunQuietly reduces each command to success or
 * failure.
 */
#include "web_config_files.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "files.h"

namespace corvane::test {

WebConfigFiles::WebConfigFiles() {
  const std::string q = ShellQuote(dir_.Path());
  const std::string ec =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
  // The chain stops at the first failure, and its last step reads the server.key that the first
  // one wrote.
  made_ = RunQuietly("cd " + q + " && " + ec +
                     "-keyout server.key -out server.crt -subj /CN=localhost") &&
          RunQuietly("cd " + q + " && " + ec + "-keyout ca.key -out ca.crt -subj /CN=client-ca") &&
          RunQuietly("cd " + q +
                     " && openssl pkey -in server.key -aes256 -passout pass:x -out encrypted.key");
  WriteFile(File("garbage.pem"), "not a certificate\n");
  WriteFile(File("both.pem"), Text("server.key") + Text("server.crt"));
  std::filesystem::create_directory(File("adir"));
}

std::string WebConfigFiles::Text(std::string_view name) const { return ReadFile(File(name)); }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool RunQuietly(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HasCommand(const std::string& name) { return RunQuietly("command -v " + ShellQuote(name)); }

std::string Block(const std::string& text, int indent) {
  std::string out = "|\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += std::string(static_cast<size_t>(indent), ' ') + text.substr(start, end - start) + "\n";
    // Stepping over the newline means that a final one adds no empty line: "a\n" and "a" give the
    // same block.
    start = end + 1;
  }
  return out;
}

std::string Expand(std::string s, const std::string& dir, const std::string& file) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{file}", file},
                                 std::pair<std::string, std::string>{"{dir}", dir}}) {
    // The search goes on behind the inserted text, so a value that holds its own placeholder
    // cannot loop for ever. A "{dir}" inside `file` is still expanded, as "{file}" is replaced
    // first.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

}  // namespace corvane::test
