/*
 * Declares the service's options on a FlagSet, parses the arguments into a CommandLine and applies
 * the checks that need the parsed result. DeclareOptions gives the FlagSet pointers into the
 * CommandLine, along with converters that test a value while it is parsed, so a bad pattern, limit
 * or collector list ends as a command-line error. ParseCommandLine then refuses one pair of
 * options that exclude each other. CheckOptions runs after a successful parse, because it needs a
 * logger and corrects or warns instead of failing.
 */
#include "config/command_line.h"

#include <fmt/format.h>

#include "config/limits.h"
#include "config/scrape_selection.h"
#include "corvane/paths.h"
#include "util/strings.h"
#include "util/uri.h"

namespace corvane::config {
namespace {

// A failure of an option's value, naming the option: the value checks of the
// scrape selection are shared with the file, whose errors name the key.
util::Error OptionError(std::string_view name, const util::Error& e) {
  // Keeps the original error as the cause and puts the option in front of its text, as in "flag
  // '--sockets.max-ports': ...".
  return util::Wrap(e, "flag '--{}': {}", name, e);
}

// Serves every option that holds an RE2 pattern, not just the device ones. The returned function
// keeps `name` as a view, so the caller must pass text that outlives the FlagSet; the string
// literals in DeclareOptions do.
std::function<util::Result<std::string>(std::string_view)> DevicePattern(std::string_view name) {
  return [name](std::string_view value) -> util::Result<std::string> {
    if (auto valid = CheckDevicePattern(value); !valid) return OptionError(name, valid.error());
    return std::string(value);
  };
}

// "arp,netdev": names apart with commas, blanks around a name ignored.
util::Result<std::vector<std::string>> CollectorList(std::string_view value) {
  std::vector<std::string> names;
  // A blank value leaves the list empty instead of holding one empty name, so ChooseCollectors can
  // tell the two apart.
  if (!util::TrimAsciiSpace(value).empty()) {
    for (size_t start = 0;;) {
      const size_t comma = value.find(',', start);
      // For "arp, netdev" the first comma is at 3, so substr(0, 3) gives "arp" and start becomes
      // 4. The next find returns npos; npos - 4 is still longer than the rest, so substr takes "
      // netdev" to the end and the trim drops the blank. A trailing comma adds an empty last name,
      // which is passed on and not dropped.
      names.emplace_back(util::TrimAsciiSpace(value.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // The list returned is the one ChooseCollectors built, not the names as typed: it may differ
  // from them in order, and "+name" entries are resolved there.
  util::Result<std::vector<std::string>> chosen = ChooseCollectors(names);
  if (!chosen) return OptionError("collectors", chosen.error());
  return chosen;
}

// Two steps can fail, the parse of the number and the check of its range, and both name the
// option. CheckLimit is also applied to the file's limits, so the two sources accept the same
// range. `name` is kept as a view, as in DevicePattern.
std::function<util::Result<int64_t>(std::string_view)> Limit(std::string_view name) {
  return [name](std::string_view value) -> util::Result<int64_t> {
    util::Result<int64_t> n = ParseNumber(value);
    if (!n) return OptionError(name, n.error());
    if (auto valid = CheckLimit(*n); !valid) return OptionError(name, valid.error());
    return n;
  };
}

// A text value as given.
util::Result<std::string> AsGiven(std::string_view value) { return std::string(value); }

// The manual page's text besides the options, in roff.
ManPageText ManPage() {
  // These strings are roff source, so a literal hyphen is written \\- and font changes are spelled
  // out. The listening address in the description is plain text: it does not follow a change of
  // the configuration's default.
  ManPageText m;
  m.summary = "expose the network metrics of this host to Prometheus";
  m.description =
      "corvane reads the network state of the host afresh at every scrape of its metrics path: "
      "the rtnetlink link and neighbour dumps, /sys/class/net, /proc/net/netstat, snmp, snmp6, "
      "sockstat and sockstat6, and the connection-tracking counters. It answers in the "
      "Prometheus text or protobuf format, gzip or zstd compressed when asked, and also serves "
      "/healthz, a landing page at / and an icon.\n"
      ".PP\n"
      "It listens on 0.0.0.0:9122 unless the configuration file says otherwise. Before a "
      "restart, check a changed configuration with \\fB\\-\\-check\\-config\\fR.";
  // The FILES text goes through fmt::format, where {} is a placeholder, to take the two default
  // paths from their constants; RoffEscape keeps characters of a path from being read as roff. The
  // other sections are plain literals, in which braces would stand for themselves.
  m.sections = {
      {"FILES",
       fmt::format(
           ".TP\n"
           ".I {}\n"
           "The configuration file (YAML), unless \\fB\\-\\-config\\fR names another. It is "
           "optional: a missing or bad file is logged and the defaults stay, except that a bad "
           "\\fBdevices\\fR, \\fBcollectors\\fR or \\fBself_metrics\\fR value stops the "
           "start.\n"
           ".TP\n"
           ".I {}\n"
           "The service log, unless the file's \\fBlog.log_path\\fR names another "
           "(\\(lq\\-\\(rq: standard error). Rotated by size and age to the same name with .1 to "
           ".4 appended.",
           RoffEscape(kDefaultConfigFile), RoffEscape(kDefaultLogFile))},
      {"SIGNALS",
       ".TP\n"
       ".B SIGINT, SIGTERM\n"
       "Stop accepting, let requests in flight finish for up to one second, and exit with "
       "status 0.\n"
       ".TP\n"
       ".B SIGHUP\n"
       "Does not stop the service: it logs that it received the signal, reopens the log "
       "file by its path (after logrotate moved it) and looks at once whether the web "
       "configuration file changed."},
      {"EXIT STATUS",
       ".TP\n"
       ".B 0\n"
       "Stopped by SIGINT or SIGTERM; help or this page printed; "
       "\\fB\\-\\-check\\-config\\fR found no problem.\n"
       ".TP\n"
       ".B 1\n"
       "A bad command line, a set-up failure, a listener failure, or a problem found by "
       "\\fB\\-\\-check\\-config\\fR."},
  };
  return m;
}

}  // namespace

// `out` must stay alive until parsing is over, since the FlagSet writes through the pointers given
// here. An option that overrides the file is bound to a std::optional member, which stays empty
// unless the option is given.
void DeclareOptions(FlagSet& flags, CommandLine* out) {
  flags.Text("scrape_uri", 's', "Scrape URI", kDefaultScrapeUri, &out->scrapeUri);
  flags.Switch("insecure", 0, "Ignore server certificate if using https, Default: false.",
               &out->insecure);
  flags.Text("config", 'c', "Configuration file", kDefaultConfigFile, &out->configFile);
  // The default texts "1s" and "100" repeat the initial values of rateLimitInterval and
  // rateLimitSize in CommandLine; change them together.
  flags.Duration("rate_limit_interval", 0, "rate limit interval", "1s", &out->rateLimitInterval);
  flags.Number("rate_limit_size", 0, "rate limit size", "100", &out->rateLimitSize);
  flags.Switch("use_ratelimit", 0, "use rate limit", &out->useRateLimit);
  flags.Switch("check-config", 0,
               "Check the configuration file and exit: one line per problem on standard error, "
               "status 1 when there is any.",
               &out->checkConfig);
  flags.Text("web.config.file", 0,
             "Web configuration file (YAML): TLS, client certificates, basic auth and headers "
             "of the HTTP server. Empty: plain HTTP.",
             "", &out->webConfigFile);
  flags.Switch("web.systemd-socket", 0,
               "Serve on the listening sockets that systemd hands over (socket activation) "
               "instead of the configured address and port.",
               &out->webSystemdSocket);
  // The name is given twice, once to declare the option and once to DevicePattern for its error
  // text. The two must stay equal, or an error would point at another option.
  flags.Optional<std::string>(
      "devices.include", 0,
      "Read only the network devices whose whole name matches this RE2 pattern, instead of the "
      "configuration file's devices.include. Empty: every device.",
      "PATTERN", &out->devicesInclude, DevicePattern("devices.include"));
  flags.Optional<std::string>(
      "devices.exclude", 0,
      "Skip the network devices whose whole name matches this RE2 pattern, instead of the "
      "configuration file's devices.exclude. Empty: none.",
      "PATTERN", &out->devicesExclude, DevicePattern("devices.exclude"));
  // CollectorList has the option's name built in for its errors, so it goes in directly, without a
  // name as DevicePattern and Limit need. The help text repeats the collector names and must be
  // kept in step with the known ones.
  flags.Optional<std::vector<std::string>>(
      "collectors", 0,
      "Run only these collectors, comma-separated, instead of the configuration file's list "
      "(+name entries add to the default set instead): arp, conntrack, netclass, netdev, "
      "netstat, sockstat, softnet, qdisc, sockets, ethtool, link. Default: the first six.",
      "NAMES", &out->collectors, CollectorList);
  // Bound to an optional bool, so three states reach set-up: on, off through --no-self-metrics,
  // and not given, which leaves the choice to the file.
  flags.Switch("self-metrics", 0,
               "Add metrics about the service's own scrapes; --no-self-metrics leaves them out "
               "whatever the configuration file says.",
               &out->selfMetrics);
  flags.Switch("netns", 0,
               "Serve the network namespaces other than the service's own on the configuration "
               "file's netns.path (/metrics/netns); --no-netns leaves them out whatever the "
               "configuration file says.",
               &out->netns);
  flags.Optional<int64_t>(
      "web.max-waiting-scrapes", 0,
      "Scrapes of the metrics path that may wait for its next collection, instead of the "
      "configuration file's limits.max_waiting_scrapes; more are answered 503 with "
      "Retry-After. 0: no bound.",
      "N", &out->maxWaitingScrapes, Limit("web.max-waiting-scrapes"));
  flags.Optional<int64_t>(
      "web.max-connections-per-client", 0,
      "Connections one client address may hold, instead of the configuration file's "
      "limits.max_connections_per_client; more are closed at once. 0: no cap.",
      "N", &out->maxConnectionsPerClient, Limit("web.max-connections-per-client"));
  flags.Switch("rate_limit_per_client", 0,
               "With --use_ratelimit, give each client address a bucket of its own, of the same "
               "size and interval, instead of one bucket for all; over the configuration file's "
               "limits.rate_limit_per_client.",
               &out->rateLimitPerClient);
  flags.Optional<std::string>(
      "netstat.fields", 0,
      "Report the protocol counters whose whole Protocol_Field name matches this RE2 pattern, "
      "instead of the configuration file's netstat.fields. Empty: the fixed pattern.",
      "PATTERN", &out->netstatFields, DevicePattern("netstat.fields"));
  flags.Optional<int64_t>(
      "sockets.max-ports", 0,
      "TCP listeners and UDP sockets the sockets collector reports per address and port, each, "
      "instead of the configuration file's sockets.max_ports (256). 0: no bound.",
      "N", &out->socketsMaxPorts, Limit("sockets.max-ports"));
  flags.Optional<std::string>(
      "ethtool.include", 0,
      "Report only the driver statistics whose whole name matches this RE2 pattern, instead of "
      "the configuration file's ethtool.include. Empty: every statistic.",
      "PATTERN", &out->ethtoolInclude, DevicePattern("ethtool.include"));
  flags.Optional<std::string>(
      "ethtool.exclude", 0,
      "Skip the driver statistics whose whole name matches this RE2 pattern, instead of the "
      "configuration file's ethtool.exclude (the per-queue statistics). Empty: none.",
      "PATTERN", &out->ethtoolExclude, DevicePattern("ethtool.exclude"));
  // Each use adds one entry to the list. AsGiven never fails, so the text arrives as typed and is
  // not split into host and port here.
  flags.Repeated("web.listen-address",
                 "Listen on this address and port (IPv6 in brackets: \"[::1]:9122\"); given more "
                 "than once, on each. Over the configuration file's address and port.",
                 "HOST:PORT", &out->listenAddresses, AsGiven);
  flags.Optional<std::string>(
      "web.telemetry-path", 0,
      "Path of the metrics endpoint, over the configuration file's metricsPath.", "PATH",
      &out->telemetryPath, AsGiven);
  flags.TestOnlyText("netclass.source", "netlink", &out->netclassSource);
  flags.DescribeManPage(ManPage());
}

ParseOutcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                              CommandLine* out) {
  // The FlagSet lives only for this call; what remains of the parse is in `out` and in the
  // returned outcome.
  FlagSet flags(program);
  DeclareOptions(flags, out);
  ParseOutcome parsed = flags.Parse(args);
  // Tested after the whole parse, because the two options may come in either order. When parsing
  // has already ended the run, for help or for an earlier error, that outcome is kept and this
  // test is skipped.
  if (parsed.proceed && out->listenAddresses && out->webSystemdSocket) {
    // The sockets systemd hands over are where the service listens.
    parsed.proceed = false;
    parsed.status = 1;
    parsed.stderrText = fmt::format(
        "{}: error: flag '--web.listen-address' cannot be combined with '--web.systemd-socket', "
        "try --help\n",
        program);
  }
  return parsed;
}

void CheckOptions(CommandLine& options, logger::Logger& log) {
  // An empty URI is not validated. One that fails is replaced, so a bad URI costs two warnings and
  // does not stop the start.
  if (!options.scrapeUri.empty()) {
    if (auto valid = util::ValidateUri(options.scrapeUri); !valid) {
      log.Logf(logger::Level::kWarning, "Invalid scrape uri: {}", valid.error());
      log.Logf(logger::Level::kWarning, "Use default scrape uri: {}", kDefaultScrapeUri);
      options.scrapeUri = kDefaultScrapeUri;
    }
  }
  if (options.insecure) {
    log.Logf(logger::Level::kWarning,
             "Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace corvane::config
