#include "kernel/proc_net.h"

#include <fmt/format.h>

namespace corvane::kernel {

util::Result<ProtocolTable> ParseNetStats(LineScanner& lines, std::string_view path) {
  ProtocolTable table;
  while (lines.Scan()) {
    // A copy: the scanner may reuse its buffer when it reads the value line.
    const std::string header(lines.Text());
    const std::vector<std::string_view> names = SplitSpaces(header);
    if (names[0].empty()) {
      // The kernel never writes one; there is no protocol to name.
      return util::Error(fmt::format("empty header line in {}", path));
    }
    const std::string protocol(names[0].substr(0, names[0].size() - 1));
    std::string valueLine;
    if (lines.Scan()) {
      valueLine = lines.Text();
    } else if (lines.error()) {
      return *lines.error();
    }
    const std::vector<std::string_view> values = SplitSpaces(valueLine);
    FieldMap& fields = table[protocol];
    fields.clear();
    if (names.size() != values.size()) {
      return util::Error(fmt::format("mismatch field count mismatch in {}: {}", path, protocol));
    }
    for (size_t i = 1; i < names.size(); ++i) {
      fields.insert_or_assign(std::string(names[i]), std::string(values[i]));
    }
  }
  if (lines.error()) return *lines.error();
  return table;
}

util::Result<ProtocolTable> ParseNetStats(std::string_view bytes, std::string_view path) {
  LineScanner lines(bytes);
  return ParseNetStats(lines, path);
}

util::Result<ProtocolTable> ParseSnmp6Stats(LineScanner& lines) {
  ProtocolTable table;
  while (lines.Scan()) {
    const std::vector<std::string_view> fields = SplitFields(lines.Text());
    if (fields.size() < 2) continue;
    const size_t six = fields[0].find('6');
    if (six == std::string_view::npos) continue;
    FieldMap& protocol = table[std::string(fields[0].substr(0, six + 1))];
    protocol.insert_or_assign(std::string(fields[0].substr(six + 1)), std::string(fields[1]));
  }
  if (lines.error()) return *lines.error();
  return table;
}

util::Result<ProtocolTable> ParseSnmp6Stats(std::string_view bytes) {
  LineScanner lines(bytes);
  return ParseSnmp6Stats(lines);
}

util::Result<ProtocolTable> GetNetStats(const std::string& path) {
  auto file = ProcFile::Open(path);
  if (!file) return file.error();
  return GetNetStats(*file);
}

util::Result<ProtocolTable> GetNetStats(const ProcFile& file) {
  LineScanner lines(file);
  return ParseNetStats(lines, file.Path());
}

util::Result<ProtocolTable> GetSnmp6Stats(const std::string& path) {
  auto file = ProcFile::Open(path);
  if (!file) {
    if (util::IsNotExist(file.error())) return ProtocolTable{};
    return file.error();
  }
  return GetSnmp6Stats(*file);
}

util::Result<ProtocolTable> GetSnmp6Stats(const ProcFile& file) {
  LineScanner lines(file);
  return ParseSnmp6Stats(lines);
}

}  // namespace corvane::kernel
