/*
 * Moves whole files through binary streams, so bytes stay unchanged; WriteFile's temporary stream
 * is flushed and closed before it returns.
 */
#include "files.h"

#include <fstream>
#include <sstream>

namespace corvane::test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace corvane::test
