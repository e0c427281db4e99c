/*
 * Turns the text of the counter files into tables in two steps: a Split function cuts the text
 * into rows of views, then a table builder copies the rows into strings of its own. Because rows
 * point into the text, the overloads that take a LineScanner first join its lines into one local
 * string and keep it until the table is built. The Get functions open the file, or take an open
 * one, and feed the same path. A failure at any step is passed up as it came, without a partial
 * table.
 */
#include "kernel/proc_net.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::kernel {

namespace {

// The lines of `lines` to their end, each ended by a line feed.
util::Result<std::string> JoinLines(LineScanner& lines) {
  std::string text;
  while (lines.Scan()) text.append(lines.Text()).push_back('\n');
  // Scan gives false both at the end and on a failure, so only this check tells a whole text from
  // a cut one.
  if (lines.error()) return *lines.error();
  return text;
}

ProtocolTable NetStatsTable(const std::vector<ProtocolRow>& rows) {
  ProtocolTable table;
  for (const ProtocolRow& row : rows) {
    FieldMap& fields = table[std::string(row.protocol)];
    // A second pair for "Tcp" replaces the first whole; without the clear, fields only the first
    // pair had would stay.
    fields.clear();
    for (size_t i = 0; i < row.names.size(); ++i) {
      fields.insert_or_assign(std::string(row.names[i]), std::string(row.values[i]));
    }
  }
  return table;
}

ProtocolTable Snmp6Table(const std::vector<ProtocolRow>& rows) {
  ProtocolTable table;
  for (const ProtocolRow& row : rows) {
    FieldMap& fields = table[std::string(row.protocol)];
    // No clear here: when a protocol's lines are split by another's, it has several rows, and all
    // of them must add to one map.
    for (size_t i = 0; i < row.names.size(); ++i) {
      fields.insert_or_assign(std::string(row.names[i]), std::string(row.values[i]));
    }
  }
  return table;
}

}  // namespace

util::Result<std::vector<ProtocolRow>> SplitNetStats(std::string_view text, std::string_view path) {
  std::vector<ProtocolRow> rows;
  LineScanner lines(text);
  while (lines.Scan()) {
    // Views into `text`, which the scanner reads in place.
    std::vector<std::string_view> names = SplitSpaces(lines.Text());
    if (names[0].empty()) {
      // The kernel never writes one; there is no protocol to name.
      return util::Error(fmt::format("empty header line in {}", path));
    }
    // Cuts the colon, so "Tcp:" gives "Tcp". The check above guarantees at least one character, so
    // size() - 1 cannot wrap.
    const std::string_view protocol = names[0].substr(0, names[0].size() - 1);
    // Stays empty when the text ends after a header. SplitSpaces then gives one part, so "Tcp:
    // InSegs" (two parts) fails as a mismatch.
    std::string_view valueLine;
    if (lines.Scan()) {
      valueLine = lines.Text();
    } else if (lines.error()) {
      return *lines.error();
    }
    std::vector<std::string_view> values = SplitSpaces(valueLine);
    if (names.size() != values.size()) {
      return util::Error(fmt::format("mismatch field count mismatch in {}: {}", path, protocol));
    }
    // The first part of both lines is the label. "Tcp: InSegs OutSegs" over "Tcp: 5 7" leaves
    // {InSegs, OutSegs} and {5, 7}, paired by index as the table builders need.
    names.erase(names.begin());
    values.erase(values.begin());
    rows.push_back({protocol, std::move(names), std::move(values)});
  }
  if (lines.error()) return *lines.error();
  return rows;
}

util::Result<std::vector<ProtocolRow>> SplitSnmp6Stats(std::string_view text) {
  std::vector<ProtocolRow> rows;
  LineScanner lines(text);
  while (lines.Scan()) {
    const std::vector<std::string_view> fields = SplitFields(lines.Text());
    if (fields.size() < 2) continue;
    const size_t six = fields[0].find('6');
    if (six == std::string_view::npos) continue;
    // "Ip6InReceives 12" has its first '6' at index 2, which gives protocol "Ip6", field
    // "InReceives" and value "12".
    const std::string_view protocol = fields[0].substr(0, six + 1);
    // Compares with the last row only, so a new row starts whenever the protocol changes, even to
    // one seen before.
    if (rows.empty() || rows.back().protocol != protocol) rows.push_back({protocol, {}, {}});
    rows.back().names.push_back(fields[0].substr(six + 1));
    rows.back().values.push_back(fields[1]);
  }
  if (lines.error()) return *lines.error();
  return rows;
}

util::Result<std::string> ReadLines(const ProcFile& file) {
  LineScanner lines(file);
  return JoinLines(lines);
}

util::Result<ProtocolTable> ParseNetStats(LineScanner& lines, std::string_view path) {
  auto text = JoinLines(lines);
  if (!text) return text.error();
  return ParseNetStats(*text, path);
}

util::Result<ProtocolTable> ParseNetStats(std::string_view bytes, std::string_view path) {
  auto rows = SplitNetStats(bytes, path);
  if (!rows) return rows.error();
  return NetStatsTable(*rows);
}

util::Result<ProtocolTable> ParseSnmp6Stats(LineScanner& lines) {
  auto text = JoinLines(lines);
  // On success `text` backs the views made in the call below; the returned table holds copies and
  // does not depend on it.
  if (!text) return text.error();
  return ParseSnmp6Stats(*text);
}

util::Result<ProtocolTable> ParseSnmp6Stats(std::string_view bytes) {
  auto rows = SplitSnmp6Stats(bytes);
  if (!rows) return rows.error();
  return Snmp6Table(*rows);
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
