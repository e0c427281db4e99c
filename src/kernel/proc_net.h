// Readers of the protocol counter files /proc/net/netstat, /proc/net/snmp and
// /proc/net/snmp6.
//
// Both give a ProtocolTable: protocol name ("Tcp", "TcpExt", "Ip6") to field
// name ("InSegs") to the value text exactly as the file writes it. The netstat
// and snmp files come as pairs of a header line and a value line, split at
// every single space; snmp6 has one "<protocol><field> <value>" per line.
// Lines are read by LineScanner (proc_file.h). The Split functions give the
// same content as rows in the file's order, views into the text, for readers
// that would rather not build the table at every read. Stateless and
// thread-safe.
#ifndef CORVANE_KERNEL_PROC_NET_H_
#define CORVANE_KERNEL_PROC_NET_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/proc_file.h"
#include "util/result.h"

namespace corvane::kernel {

using FieldMap = std::map<std::string, std::string, std::less<>>;
using ProtocolTable = std::map<std::string, FieldMap, std::less<>>;

// Parses header/value line pairs. A protocol seen again replaces its earlier
// fields. Fails with "mismatch field count mismatch in <path>: <protocol>" when
// the two lines of a pair differ in part count; `path` is used only in that text.
util::Result<ProtocolTable> ParseNetStats(LineScanner& lines, std::string_view path);
util::Result<ProtocolTable> ParseNetStats(std::string_view bytes, std::string_view path);

// Parses "<name> <value>" lines; the protocol is the name up to and including
// its first "6", the field the rest. Lines with fewer than two fields or no "6"
// are skipped; a later value of the same name wins.
util::Result<ProtocolTable> ParseSnmp6Stats(LineScanner& lines);
util::Result<ProtocolTable> ParseSnmp6Stats(std::string_view bytes);

// One protocol's fields as a file lists them: views into the text split.
struct ProtocolRow {
  std::string_view protocol;
  std::vector<std::string_view> names;
  std::vector<std::string_view> values;  // as many as names
};

// The header/value pairs of a netstat or snmp text in file order, one row per
// pair, with ParseNetStats' failures; the table that ParseNetStats builds of
// them takes a protocol's last row.
util::Result<std::vector<ProtocolRow>> SplitNetStats(std::string_view text, std::string_view path);
// The lines of an snmp6 text in file order, one row per run of lines of one
// protocol, with ParseSnmp6Stats' failures and skipped lines.
util::Result<std::vector<ProtocolRow>> SplitSnmp6Stats(std::string_view text);
// The file read to its end by LineScanner, with its failures, each line ended
// by a line feed.
util::Result<std::string> ReadLines(const ProcFile& file);

// Opens and parses the file; an open failure is returned unchanged.
util::Result<ProtocolTable> GetNetStats(const std::string& path);
util::Result<ProtocolTable> GetNetStats(const ProcFile& file);

// As getNetStats for the snmp6 form, except that a file that does not exist
// (hosts without IPv6) gives an empty table.
util::Result<ProtocolTable> GetSnmp6Stats(const std::string& path);
// The same of a file already open (one that is missing is the caller's to judge).
util::Result<ProtocolTable> GetSnmp6Stats(const ProcFile& file);

}  // namespace corvane::kernel

#endif  // CORVANE_KERNEL_PROC_NET_H_
