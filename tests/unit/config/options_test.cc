/*
 * Checks, mostly from tables of inputs, how durations, numbers and the command line are read, and
 * how the command line is laid over a configuration file's scrape selection. The parser tables run
 * through ExpectValues and ExpectErrors. The command-line tests call Parse, which fills a fresh
 * CommandLine and returns it with the outcome: whether to proceed, the exit status and the text
 * for each stream. Accepted options are compared as one line of text built by Describe. The last
 * tests hand parsed options and a ConfigFile to ResolveScrapeSelection, where an option beats the
 * file's value but not the file's error.
 */
#include "config/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/config_file.h"
#include "config/scrape_selection.h"
#include "util/quote.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// What a value parser gives, as gtest prints it.
int64_t Plain(nanoseconds d) { return d.count(); }
// The second overload lets the two table helpers below serve ParseDuration and ParseNumber alike:
// both results come down to an int64_t, which gtest can compare and print.
int64_t Plain(int64_t n) { return n; }

// `parse` gives each text's value.
template <typename Parse, typename T>
void ExpectValues(Parse parse, const std::vector<std::pair<std::string, T>>& cases) {
  // T is deduced from the table, so callers pass a vector with its type spelled out; a bare braced
  // list would not compile here.
  for (const auto& [text, want] : cases) {
    const auto got = parse(text);
    // The assertion must come before *got is read. It returns from this helper alone: the rest of
    // this table is skipped, but the calling test goes on with whatever follows.
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(Plain(*got), Plain(want)) << text;
  }
}

// `parse` refuses each text with exactly its error text.
template <typename Parse>
void ExpectErrors(Parse parse, const std::vector<std::pair<std::string, std::string>>& cases) {
  // The table holds whole messages, so any change of wording or quoting in a parser has to be made
  // in these tests too.
  for (const auto& [text, want] : cases) {
    const auto got = parse(text);
    // *got in the message is read only when the assertion fails, which is exactly when there is a
    // value to read.
    ASSERT_FALSE(got) << text << " gave " << Plain(*got);
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

// A duration is an optional sign, then one or more terms of number and unit that are added up; a
// lone 0 is the one value here that needs no unit.
TEST(ParseDuration, AcceptsSignedSumsOfNumbersWithUnits) {
  // The two ends of what a count of nanoseconds can hold. They are not symmetric: the negative end
  // reaches one nanosecond further, so its digits end in 808 where the positive end stops at 807.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // One term of each unit gives 3661 s plus 1 ms, 1 us and 1 ns, that is 3'661'001'001'001 ns. A
  // fraction may lack digits on one side of the point (".5s", "1.s"). The sign stands once in
  // front and covers the whole sum, as in the case for kMin.
  const std::vector<std::pair<std::string, nanoseconds>> cases = {
      {"1s", seconds(1)},
      {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},
      {"-1s", seconds(-1)},
      {"+2h", hours(2)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"3us", nanoseconds(3000)},
      {"3\u00b5s", nanoseconds(3000)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns", nanoseconds(3'661'001'001'001)},
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000000001s", milliseconds(100)},  // digits beyond use are dropped
  };
  ExpectValues(ParseDuration, cases);
}

// The messages tell three failures apart: no number where one must stand, or a total that does not
// fit ("invalid"); a number with no unit after it ("missing unit"); and a unit that is not known.
TEST(ParseDuration, RefusesMalformedTextNamingIt) {
  // A unit runs on to the next digit, point or end of text, so "1s " has the unit "s " with its
  // blank, and "1..5s" has none after "1.". Units are case-sensitive. Overflow is caught in the
  // number itself, in one term (100000000h is 3.6e20 ns, above about 9.22e18) and in the sum,
  // where 808 without a minus sign is one nanosecond too many.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"fast", "invalid duration \"fast\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1", "missing unit in duration \"1\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1..5s", "missing unit in duration \"1..5s\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "invalid duration \"99999999999999999999h\""},
      {"100000000h", "invalid duration \"100000000h\""},
  };
  ExpectErrors(ParseDuration, cases);
}

// Numbers may be written with a fraction or exponent but end up as whole int64_t values: 2.9 gives
// 2 and -2.9 gives -2, so the cut is toward zero and not downward.
TEST(ParseNumber, CutsFractionsTowardZeroAndTakesExponents) {
  // kMax has to come back exactly. A double cannot hold it, as the nearest one is
  // 9223372036854775808, so reading large integers through a double would break this case.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A leading zero does not mean octal: 0100 is 100. A value too small to represent, 1e-400,
  // counts as 0 and is no error, unlike the too large -1e400 in the next table.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"100", 100},
      {"+7", 7},
      {"-3", -3},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0.5", 0},
      {"1e3", 1000},
      {"1E3", 1000},
      {"2.5e1", 25},
      {".5", 0},
      {"5.", 5},
      {"1e-400", 0},
      {"0100", 100},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", -kMax - 1},
  };
  ExpectValues(ParseNumber, good);
  // Text of the wrong shape is "invalid", while a well-formed number that does not fit is "out of
  // range". Hexadecimal, inf, nan, blanks and digit grouping are all of the wrong shape, although
  // some library number readers take them.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "invalid number \"\""},
      {"abc", "invalid number \"abc\""},
      {"1e", "invalid number \"1e\""},
      {".", "invalid number \".\""},
      {"0x10", "invalid number \"0x10\""},
      {"inf", "invalid number \"inf\""},
      {"nan", "invalid number \"nan\""},
      {" 1", "invalid number \" 1\""},
      {"1,000", "invalid number \"1,000\""},
      {"9223372036854775808", "number \"9223372036854775808\" out of range"},
      {"1e19", "number \"1e19\" out of range"},
      {"-1e400", "number \"-1e400\" out of range"},
  };
  ExpectErrors(ParseNumber, bad);
}

// Keeps the options beside the outcome, since ParseCommandLine returns the one and writes the
// other through a pointer.
struct Parsed {
  ParseOutcome outcome;
  CommandLine options;
};

// The arguments leave out the program name, which is passed separately. Each call starts from a
// new CommandLine, so one case cannot leak values into the next.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  p.outcome = ParseCommandLine("corvane", args, &p.options);
  return p;
}

// Pins the default values themselves. The table of accepted forms starts from a default
// CommandLine on both sides, so it would not notice a default that changed.
TEST(CommandLine, NoOptionsGiveTheDefaults) {
  const Parsed p = Parse({});
  EXPECT_TRUE(p.outcome.proceed);
  EXPECT_EQ(p.outcome.stderrText, "");
  EXPECT_EQ(p.options.scrapeUri, "");
  EXPECT_FALSE(p.options.insecure);
  EXPECT_EQ(p.options.configFile, "/etc/tamlo-exporter/corvane.yaml");
  EXPECT_EQ(p.options.rateLimitInterval, seconds(1));
  EXPECT_EQ(p.options.rateLimitSize, 100);
  EXPECT_FALSE(p.options.useRateLimit);
}

// This overload and the three after it print an absent value as a bare word, so that an option
// given with an empty or false value reads differently from one not given.
std::string Describe(const std::optional<std::string>& s) { return s ? util::Quote(*s) : "unset"; }

// An engaged but empty list prints as [], which keeps it apart from unset.
std::string Describe(const std::optional<std::vector<std::string>>& names) {
  return names ? fmt::format("[{}]", fmt::join(*names, ",")) : "unset";
}

// Three states come out: true, false and unset. Without the third, --no-netns would look the same
// as no option at all.
std::string Describe(const std::optional<bool>& b) { return b ? fmt::format("{}", *b) : "unset"; }

// A given 0 prints as 0 and not as unset; for limits such as --web.max-waiting-scrapes it is a
// real choice, meaning no bound.
std::string Describe(const std::optional<int64_t>& n) {
  return n ? fmt::format("{}", *n) : "unset";
}

// Every field, so that a case shows all that an option changed and nothing else.
std::string Describe(const CommandLine& c) {
  // Placeholders and arguments pair up by position. A new CommandLine field needs both, at the
  // same place in the order, because the comparison of accepted forms sees nothing but this text:
  // a field missing here could change unnoticed.
  return fmt::format(
      "scrape_uri={} insecure={} config={} rate_limit_interval={}ns rate_limit_size={} "
      "use_ratelimit={} check_config={} web_config={} systemd_socket={} include={} exclude={} "
      "collectors={} self_metrics={} max_waiting={} max_connections={} rate_per_client={} "
      "netstat_fields={} sockets_max_ports={} ethtool_include={} ethtool_exclude={} netns={} "
      "listen={} telemetry={} netclass_source={}",
      util::Quote(c.scrapeUri), c.insecure, util::Quote(c.configFile), c.rateLimitInterval.count(),
      c.rateLimitSize, c.useRateLimit, c.checkConfig, util::Quote(c.webConfigFile),
      c.webSystemdSocket, Describe(c.devicesInclude), Describe(c.devicesExclude),
      Describe(c.collectors), Describe(c.selfMetrics), Describe(c.maxWaitingScrapes),
      Describe(c.maxConnectionsPerClient), Describe(c.rateLimitPerClient),
      Describe(c.netstatFields), Describe(c.socketsMaxPorts), Describe(c.ethtoolInclude),
      Describe(c.ethtoolExclude), Describe(c.netns), Describe(c.listenAddresses),
      Describe(c.telemetryPath), util::Quote(c.netclassSource));
}

// Every option in the forms it is accepted in. Set-up must tell a scrape
// selection option not given (unset) from one that clears or turns off the
// file's value.
TEST(CommandLine, ValuesInEveryAcceptedForm) {
  // want edits a default CommandLine, so a case states just the fields its arguments change; an
  // empty body says that the arguments leave the defaults as they are.
  struct Case {
    std::vector<std::string> args;
    std::function<void(CommandLine&)> want;  // applied to the defaults
  };
  // A value ends its option's name at the first "=", so --config=a=b gives "a=b". An option that
  // needs a value takes the next argument whatever it looks like: after --config, "--insecure" is
  // a file name and insecure stays false. The rate limit options accept zero and negative values,
  // whereas the --web.max and --sockets.max-ports limits refuse negative ones.
  const std::vector<Case> cases = {
      {{}, [](CommandLine&) {}},
      {{"-c", "/x.yaml"}, [](CommandLine& w) { w.configFile = "/x.yaml"; }},
      {{"-c/x.yaml"}, [](CommandLine& w) { w.configFile = "/x.yaml"; }},
      {{"--config=/x.yaml"}, [](CommandLine& w) { w.configFile = "/x.yaml"; }},
      {{"--config", "/x.yaml"}, [](CommandLine& w) { w.configFile = "/x.yaml"; }},
      {{"--config=a=b"}, [](CommandLine& w) { w.configFile = "a=b"; }},
      {{"--config="}, [](CommandLine& w) { w.configFile = ""; }},
      {{"--config", "--insecure"}, [](CommandLine& w) { w.configFile = "--insecure"; }},
      {{"-s", "http://h:1/m"}, [](CommandLine& w) { w.scrapeUri = "http://h:1/m"; }},
      {{"--scrape_uri=http://h/"}, [](CommandLine& w) { w.scrapeUri = "http://h/"; }},
      {{"--insecure"}, [](CommandLine& w) { w.insecure = true; }},
      {{"--insecure=true"}, [](CommandLine& w) { w.insecure = true; }},
      {{"--no-insecure"}, [](CommandLine&) {}},
      {{"--use_ratelimit"}, [](CommandLine& w) { w.useRateLimit = true; }},
      {{"--use_ratelimit=false"}, [](CommandLine&) {}},
      {{"--no-use_ratelimit"}, [](CommandLine&) {}},
      {{"--rate_limit_interval=500ms"},
       [](CommandLine& w) { w.rateLimitInterval = milliseconds(500); }},
      {{"--rate_limit_interval", "1m30s"},
       [](CommandLine& w) { w.rateLimitInterval = seconds(90); }},
      {{"--rate_limit_interval=-1s"}, [](CommandLine& w) { w.rateLimitInterval = seconds(-1); }},
      {{"--rate_limit_interval=0"}, [](CommandLine& w) { w.rateLimitInterval = seconds(0); }},
      {{"--rate_limit_size=2.9"}, [](CommandLine& w) { w.rateLimitSize = 2; }},
      {{"--rate_limit_size", "1e3"}, [](CommandLine& w) { w.rateLimitSize = 1000; }},
      {{"--rate_limit_size=-5"}, [](CommandLine& w) { w.rateLimitSize = -5; }},
      {{"--rate_limit_size=0"}, [](CommandLine& w) { w.rateLimitSize = 0; }},
      {{"--"}, [](CommandLine&) {}},
      {{"--use_ratelimit", "-c", "/y", "--rate_limit_size=3", "--"},
       [](CommandLine& w) {
         // A switch does not take the argument after it, so -c still counts as an option of its
         // own. The closing "--" ends the options and is itself dropped.
         w.useRateLimit = true;
         w.configFile = "/y";
         w.rateLimitSize = 3;
       }},
      {{"--check-config"}, [](CommandLine& w) { w.checkConfig = true; }},
      {{"--web.config.file=/w.yml"}, [](CommandLine& w) { w.webConfigFile = "/w.yml"; }},
      {{"--web.systemd-socket"}, [](CommandLine& w) { w.webSystemdSocket = true; }},
      {{"--no-web.systemd-socket"}, [](CommandLine&) {}},
      {{"--devices.include=eth.*|en.*"}, [](CommandLine& w) { w.devicesInclude = "eth.*|en.*"; }},
      {{"--devices.include="}, [](CommandLine& w) { w.devicesInclude = ""; }},
      {{"--devices.exclude", "veth.*"}, [](CommandLine& w) { w.devicesExclude = "veth.*"; }},
      {{"--devices.exclude", ""}, [](CommandLine& w) { w.devicesExclude = ""; }},
      {{"--collectors=sockstat,arp,netdev"},
       [](CommandLine& w) {
         // The names come back in a fixed order and not as typed, so the same set chosen in
         // another order gives an equal list.
         w.collectors = {{"arp", "netdev", "sockstat"}};
       }},
      {{"--collectors", " netstat , conntrack "},
       [](CommandLine& w) {
         // Blanks around each name are trimmed before it is looked up.
         w.collectors = {{"conntrack", "netstat"}};
       }},
      {{"--self-metrics"}, [](CommandLine& w) { w.selfMetrics = true; }},
      {{"--no-self-metrics"}, [](CommandLine& w) { w.selfMetrics = false; }},
      {{"--netns"}, [](CommandLine& w) { w.netns = true; }},
      {{"--no-netns"}, [](CommandLine& w) { w.netns = false; }},
      {{"--self-metrics=false"}, [](CommandLine& w) { w.selfMetrics = false; }},
      {{"--web.max-waiting-scrapes=5"}, [](CommandLine& w) { w.maxWaitingScrapes = 5; }},
      {{"--web.max-waiting-scrapes", "0"}, [](CommandLine& w) { w.maxWaitingScrapes = 0; }},
      {{"--web.max-connections-per-client=16"},
       [](CommandLine& w) { w.maxConnectionsPerClient = 16; }},
      {{"--rate_limit_per_client"}, [](CommandLine& w) { w.rateLimitPerClient = true; }},
      {{"--no-rate_limit_per_client"}, [](CommandLine& w) { w.rateLimitPerClient = false; }},
      {{"--netstat.fields=Ip_.*|Tcp_.*"}, [](CommandLine& w) { w.netstatFields = "Ip_.*|Tcp_.*"; }},
      {{"--netstat.fields="}, [](CommandLine& w) { w.netstatFields = ""; }},
      {{"--sockets.max-ports=1000"}, [](CommandLine& w) { w.socketsMaxPorts = 1000; }},
      {{"--ethtool.include=rx_.*"}, [](CommandLine& w) { w.ethtoolInclude = "rx_.*"; }},
      {{"--ethtool.exclude", ""}, [](CommandLine& w) { w.ethtoolExclude = ""; }},
      {{"--web.listen-address=127.0.0.1:9300"},
       [](CommandLine& w) { w.listenAddresses = {{"127.0.0.1:9300"}}; }},
      {{"--web.listen-address=127.0.0.1:9300", "--web.listen-address", "[::1]:9301"},
       [](CommandLine& w) {
         // Repeating this option adds an address, in the order given, while a repeated --config or
         // --web.telemetry-path is refused.
         w.listenAddresses = {{"127.0.0.1:9300", "[::1]:9301"}};
       }},
      {{"--web.telemetry-path=/stats"}, [](CommandLine& w) { w.telemetryPath = "/stats"; }},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    const std::string name = testing::PrintToString(c.args);
    // Stops the whole test at a refused case, since the options of a failed parse say nothing
    // worth comparing; the refusal text goes into the failure message.
    ASSERT_TRUE(p.outcome.proceed) << name << ": " << p.outcome.stderrText;
    // The expectation starts from the same defaults as the parse, then the case's edits are
    // applied.
    CommandLine want;
    c.want(want);
    // Comparing the printed lines makes a failure show all fields of both sides at once.
    EXPECT_EQ(Describe(p.options), Describe(want)) << name;
  }
}

// Every refusal is one line on standard error and status 1; a bad scrape
// selection value names its option.
TEST(CommandLine, EveryErrorIsOneLineWithStatusOne) {
  // The tail of every "unknown collector" message here, in the order the message must have. A
  // collector added to the program changes this text and the list in kUsage as well.
  constexpr char kKnown[] =
      "(known: arp, conntrack, netclass, netdev, netstat, sockstat, softnet, qdisc, sockets, "
      "ethtool, link)";
  // Each message is the middle part of the line; the loop below adds the prefix and the ending.
  // The long and short forms count as one option, so --config=a with -c b is a repeat, and so is a
  // switch with its --no- form. In -hx, h takes no value, so x is read as the next short option.
  // An empty name between commas is an unknown collector, but a list that is blank altogether is
  // "no collector chosen".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--version"}, "unknown long flag '--version'"},
      {{"--version=1"}, "unknown long flag '--version'"},
      {{"---config=x"}, "unknown long flag '---config'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--Config=x"}, "unknown long flag '--Config'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"start"}, "unexpected start"},
      {{"-"}, "unexpected -"},
      {{""}, "unexpected "},
      {{"--", "--use_ratelimit"}, "unexpected --use_ratelimit"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--rate_limit_size"}, "expected argument for flag '--rate_limit_size'"},
      {{"--config=a", "-c", "b"}, "flag 'config' cannot be repeated"},
      {{"--use_ratelimit", "--no-use_ratelimit"}, "flag 'use_ratelimit' cannot be repeated"},
      {{"-h", "--help"}, "flag 'help' cannot be repeated"},
      {{"--no-insecure=1"}, "flag '--no-insecure' cannot take a value"},
      {{"--insecure=maybe"}, "invalid boolean value \"maybe\""},
      {{"--insecure="}, "invalid boolean value \"\""},
      {{"--rate_limit_interval=fast"}, "invalid duration \"fast\""},
      {{"--rate_limit_interval="}, "invalid duration \"\""},
      {{"--rate_limit_interval=1x"}, "unknown unit \"x\" in duration \"1x\""},
      {{"--rate_limit_interval", "1s2"}, "missing unit in duration \"1s2\""},
      {{"--rate_limit_size=abc"}, "invalid number \"abc\""},
      {{"--rate_limit_size="}, "invalid number \"\""},
      {{"--rate_limit_size=1e19"}, "number \"1e19\" out of range"},
      {{"--help", "--version"}, "unknown long flag '--version'"},  // an error beats help
      {{"--devices.include=(eth"}, "flag '--devices.include': invalid pattern: missing ): (eth"},
      {{"--devices.exclude", "veth[0-"},
       "flag '--devices.exclude': invalid pattern: missing ]: [0-"},
      {{"--devices.exclude=a{1001}"},
       "flag '--devices.exclude': invalid pattern: invalid repetition size: {1001}"},
      {{"--collectors=arp,nfs"},
       fmt::format("flag '--collectors': unknown collector \"nfs\" {}", kKnown)},
      {{"--collectors=ARP"},
       fmt::format("flag '--collectors': unknown collector \"ARP\" {}", kKnown)},
      {{"--collectors=arp,,netdev"},
       fmt::format("flag '--collectors': unknown collector \"\" {}", kKnown)},
      {{"--collectors=netdev,arp,netdev"},
       "flag '--collectors': collector \"netdev\" chosen twice"},
      {{"--collectors="}, "flag '--collectors': no collector chosen"},
      {{"--collectors", " "}, "flag '--collectors': no collector chosen"},
      {{"--collectors"}, "expected argument for flag '--collectors'"},
      {{"--collectors=+arp"},
       "flag '--collectors': collector \"arp\" runs by default: \"+arp\" adds nothing"},
      {{"--collectors=+arp,netdev"},
       "flag '--collectors': \"+\" entries cannot be mixed with plain names (\"+arp\" and "
       "\"netdev\")"},
      {{"--collectors=+nfs"},
       fmt::format("flag '--collectors': unknown collector \"nfs\" {}", kKnown)},
      {{"--web.max-waiting-scrapes=-1"}, "flag '--web.max-waiting-scrapes': must be 0 or more"},
      {{"--web.max-connections-per-client=x"},
       "flag '--web.max-connections-per-client': invalid number \"x\""},
      {{"--sockets.max-ports=-3"}, "flag '--sockets.max-ports': must be 0 or more"},
      {{"--ethtool.include=(rx"}, "flag '--ethtool.include': invalid pattern: missing ): (rx"},
      {{"--ethtool.exclude=[tx"}, "flag '--ethtool.exclude': invalid pattern: missing ]: [tx"},
      {{"--web.telemetry-path=/a", "--web.telemetry-path=/b"},
       "flag 'web.telemetry-path' cannot be repeated"},
      {{"--web.listen-address=:9300", "--web.systemd-socket"},
       "flag '--web.listen-address' cannot be combined with '--web.systemd-socket'"},
      {{"--netstat.fields=(Tcp"}, "flag '--netstat.fields': invalid pattern: missing ): (Tcp"},
      {{"--self-metrics=maybe"}, "invalid boolean value \"maybe\""},
      {{"--self-metrics", "--no-self-metrics"}, "flag 'self-metrics' cannot be repeated"},
      {{"--devices.include=a", "--devices.include="}, "flag 'devices.include' cannot be repeated"},
  };
  // Uses EXPECT throughout, so one wrong case does not hide the others, and the printed arguments
  // tell which case it was.
  for (const auto& [args, message] : cases) {
    const Parsed p = Parse(args);
    const std::string name = testing::PrintToString(args);
    EXPECT_FALSE(p.outcome.proceed) << name;
    EXPECT_EQ(p.outcome.status, 1) << name;
    // The whole stream is compared, not searched, which is what proves that nothing else, such as
    // the usage text, is printed with the error.
    EXPECT_EQ(p.outcome.stderrText, "corvane: error: " + message + ", try --help\n") << name;
    EXPECT_EQ(p.outcome.stdoutText, "") << name;
  }
}

// The listing is compared byte for byte, so any change to an option's name, default or help text
// must be repeated here. Descriptions start after 30 characters. A head that leaves too little
// room puts its description on the next line: "--sockets.max-ports=N" ends at 27 and stays on one
// line, "--scrape_uri=SCRAPE_URI" ends at 29 and does not. Long descriptions are not wrapped.
constexpr char kUsage[] =
    "usage: corvane [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                  Show context-sensitive help (also try --help-long and "
    "--help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI\n"
    "                              Scrape URI\n"
    "      --insecure              Ignore server certificate if using https, Default: false.\n"
    "  -c, --config=\"/etc/tamlo-exporter/corvane.yaml\"\n"
    "                              Configuration file\n"
    "      --rate_limit_interval=1s\n"
    "                              rate limit interval\n"
    "      --rate_limit_size=100   rate limit size\n"
    "      --use_ratelimit         use rate limit\n"
    "      --check-config          Check the configuration file and exit: one line per problem "
    "on standard error, status 1 when there is any.\n"
    "      --web.config.file=WEB.CONFIG.FILE\n"
    "                              Web configuration file (YAML): TLS, client certificates, "
    "basic auth and headers of the HTTP server. Empty: plain HTTP.\n"
    "      --web.systemd-socket    Serve on the listening sockets that systemd hands over "
    "(socket activation) instead of the configured address and port.\n"
    "      --devices.include=PATTERN\n"
    "                              Read only the network devices whose whole name matches this "
    "RE2 pattern, instead of the configuration file's devices.include. Empty: every device.\n"
    "      --devices.exclude=PATTERN\n"
    "                              Skip the network devices whose whole name matches this RE2 "
    "pattern, instead of the configuration file's devices.exclude. Empty: none.\n"
    "      --collectors=NAMES      Run only these collectors, comma-separated, instead of the "
    "configuration file's list (+name entries add to the default set instead): arp, conntrack, "
    "netclass, netdev, netstat, sockstat, softnet, qdisc, sockets, ethtool, link. Default: the "
    "first six.\n"
    "      --self-metrics          Add metrics about the service's own scrapes; "
    "--no-self-metrics leaves them out whatever the configuration file says.\n"
    "      --netns                 Serve the network namespaces other than the service's own "
    "on the configuration file's netns.path (/metrics/netns); --no-netns leaves them out "
    "whatever the configuration file says.\n"
    "      --web.max-waiting-scrapes=N\n"
    "                              Scrapes of the metrics path that may wait for its next "
    "collection, instead of the configuration file's limits.max_waiting_scrapes; more are "
    "answered 503 with Retry-After. 0: no bound.\n"
    "      --web.max-connections-per-client=N\n"
    "                              Connections one client address may hold, instead of the "
    "configuration file's limits.max_connections_per_client; more are closed at once. 0: no "
    "cap.\n"
    "      --rate_limit_per_client\n"
    "                              With --use_ratelimit, give each client address a bucket of "
    "its own, of the same size and interval, instead of one bucket for all; over the "
    "configuration file's limits.rate_limit_per_client.\n"
    "      --netstat.fields=PATTERN\n"
    "                              Report the protocol counters whose whole Protocol_Field name "
    "matches this RE2 pattern, instead of the configuration file's netstat.fields. Empty: the "
    "fixed pattern.\n"
    "      --sockets.max-ports=N   TCP listeners and UDP sockets the sockets collector reports per "
    "address and port, each, instead of the configuration file's sockets.max_ports (256). 0: no "
    "bound.\n"
    "      --ethtool.include=PATTERN\n"
    "                              Report only the driver statistics whose whole name matches "
    "this RE2 pattern, instead of the configuration file's ethtool.include. Empty: every "
    "statistic.\n"
    "      --ethtool.exclude=PATTERN\n"
    "                              Skip the driver statistics whose whole name matches this RE2 "
    "pattern, instead of the configuration file's ethtool.exclude (the per-queue statistics). "
    "Empty: none.\n"
    "      --web.listen-address=HOST:PORT ...\n"
    "                              Listen on this address and port (IPv6 in brackets: "
    "\"[::1]:9122\"); given more than once, on each. Over the configuration file's address and "
    "port.\n"
    "      --web.telemetry-path=PATH\n"
    "                              Path of the metrics endpoint, over the configuration file's "
    "metricsPath.\n";

// Help is a successful end, not an error: the program must not go on, yet the status is 0.
TEST(CommandLine, HelpListsTheVisibleOptionsOnStandardErrorWithStatusZero) {
  // Help wins over other valid options around it. In "-hc" the last letter still takes its value
  // from the next argument, x; were it not taken, x would be refused as unexpected and the status
  // would be 1.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--help-long"}, {"--help", "-c", "x"}, {"-hc", "x"}}) {
    const Parsed p = Parse(args);
    const std::string name = testing::PrintToString(args);
    EXPECT_FALSE(p.outcome.proceed) << name;
    EXPECT_EQ(p.outcome.status, 0) << name;
    EXPECT_EQ(p.outcome.stderrText, kUsage) << name;
    EXPECT_EQ(p.outcome.stdoutText, "") << name;
  }
  // The negated form is accepted and asks for nothing, so the start goes on.
  const Parsed off = Parse({"--no-help"});
  EXPECT_TRUE(off.outcome.proceed);
}

// Unlike the help listing, the manual page goes to standard output and leaves standard error
// empty.
TEST(CommandLine, ManualPageOnStandardOutput) {
  const Parsed p = Parse({"--help-man"});
  EXPECT_FALSE(p.outcome.proceed);
  EXPECT_EQ(p.outcome.status, 0);
  EXPECT_EQ(p.outcome.stderrText, "");
  const std::string& man = p.outcome.stdoutText;
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // page begins with its title line.
  EXPECT_EQ(man.rfind(".TH corvane 1\n", 0), 0u) << man;
  // In the page's troff source a hyphen is written as \- and bold runs from \fB to \fR.
  // Underscores stay as they are.
  EXPECT_NE(man.find("\\fB\\-\\-use_ratelimit\\fR\nuse rate limit\n"), std::string::npos) << man;
  // The default value is escaped too: the hyphen inside the path carries a backslash, just like
  // those of the option names.
  EXPECT_NE(man.find("\\fB\\-c, \\-\\-config=\"/etc/tamlo\\-exporter/corvane.yaml\"\\fR\n"),
            std::string::npos)
      << man;
  // Every option, those the listing leaves out too.
  for (const char* option :
       {"\\-\\-help\\-long", "\\-\\-help\\-man", "\\-\\-check\\-config", "\\-\\-web.config.file",
        "\\-\\-web.systemd\\-socket", "\\-\\-devices.include=PATTERN",
        "\\-\\-devices.exclude=PATTERN", "\\-\\-collectors=NAMES", "\\-\\-self\\-metrics"}) {
    EXPECT_NE(man.find(option), std::string::npos) << option << "\n" << man;
  }
}

// The default leaves out per-queue driver statistics, matched as the
// collector matches them: the whole name, byte by byte.
TEST(ScrapeSelection, TheDefaultEthtoolExcludeLeavesOutPerQueueStatistics) {
  // RE2 reads patterns and text as UTF-8 unless told otherwise; with Latin-1 each byte is one
  // character, so a name that is not valid UTF-8 can still be matched.
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  // The pattern is handed over with its length, so nothing depends on a terminating null
  // character.
  const RE2 exclude(re2::StringPiece(config::kDefaultEthtoolExclude.data(),
                                     config::kDefaultEthtoolExclude.size()),
                    latin1);
  // RE2 reports a bad pattern through ok() and does not throw. Without this check the list of kept
  // names would pass for the wrong reason, as a broken pattern matches nothing.
  ASSERT_TRUE(exclude.ok()) << exclude.error();
  // These have a queue number after rx or tx, directly or behind a separator or "queue", and then
  // a separator and a further name.
  for (const char* dropped : {"rx_queue_0_xdp_packets", "tx_queue_3_bytes", "rx-0.packets",
                              "tx0_packets", "rx_queue_15_drops", "tx-127.bytes", "rx12_csum"}) {
    EXPECT_TRUE(RE2::FullMatch(dropped, exclude)) << dropped;
  }
  // Near misses that must stay: "rx_queue_drops" has no number, "tx_0" and "rx_0_" have nothing
  // after it, "txq_0_bytes" starts with another prefix, and "peer_ifindex" has no rx or tx in
  // front.
  for (const char* kept : {"peer_ifindex", "rx_missed_errors", "rx_crc_errors", "tx_timeout_count",
                           "rx_queue_drops", "rx-packets", "txq_0_bytes", "tx_0", "rx_0_"}) {
    EXPECT_FALSE(RE2::FullMatch(kept, exclude)) << kept;
  }
  // The same pattern is already in a default ScrapeSelection, so it applies when neither the file
  // nor the command line says anything.
  EXPECT_EQ(ScrapeSelection{}.ethtoolExclude, config::kDefaultEthtoolExclude);
  EXPECT_EQ(ScrapeSelection{}.ethtoolInclude, "");
}

TEST(ScrapeSelection, TheCommandLineOverridesTheFileOptionByOption) {
  ConfigFile file;
  // In order: included devices, excluded devices, collectors, self metrics. These values differ
  // from the defaults, so a case in which an option not given fell back to the default instead of
  // the file's value would fail.
  file.selection = {"eth.*", "veth.*", {"netdev", "netstat"}, true};
  struct Case {
    std::vector<std::string> args;
    std::function<void(ScrapeSelection&)> want;  // applied to the file's selection
  };
  // An option given empty replaces the file's pattern with an empty one; it does not mean "keep
  // the file's". --self-metrics and --no-netns change nothing here because the selection already
  // has those values.
  const std::vector<Case> cases = {
      {{}, [](ScrapeSelection&) {}},
      {{"--devices.include=en.*"}, [](ScrapeSelection& w) { w.devicesInclude = "en.*"; }},
      {{"--devices.include="}, [](ScrapeSelection& w) { w.devicesInclude = ""; }},
      {{"--devices.exclude="}, [](ScrapeSelection& w) { w.devicesExclude = ""; }},
      {{"--collectors=sockstat,arp"},
       [](ScrapeSelection& w) {
         // The chosen list replaces the file's netdev and netstat; the two are not merged.
         w.collectors = {"arp", "sockstat"};
       }},
      {{"--no-self-metrics"}, [](ScrapeSelection& w) { w.selfMetrics = false; }},
      {{"--self-metrics"}, [](ScrapeSelection&) {}},
      {{"--devices.exclude=lxc.*", "--collectors=arp", "--no-self-metrics"},
       [](ScrapeSelection& w) {
         // Several options together each change their own field, and the file's "eth.*" for
         // included devices stays.
         w.devicesExclude = "lxc.*";
         w.collectors = {"arp"};
         w.selfMetrics = false;
       }},
      {{"--netstat.fields=Udp_.*"}, [](ScrapeSelection& w) { w.netstatFields = "Udp_.*"; }},
      {{"--sockets.max-ports=9"}, [](ScrapeSelection& w) { w.socketsMaxPorts = 9; }},
      {{"--netns"}, [](ScrapeSelection& w) { w.netns.enabled = true; }},
      {{"--no-netns"}, [](ScrapeSelection&) {}},
      {{"--ethtool.include=rx_.*", "--ethtool.exclude="},
       [](ScrapeSelection& w) {
         w.ethtoolInclude = "rx_.*";
         w.ethtoolExclude = "";
       }},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    const std::string name = testing::PrintToString(c.args);
    ASSERT_TRUE(p.outcome.proceed) << name << ": " << p.outcome.stderrText;
    // Starting from the file's selection makes every field that a case does not touch an
    // expectation too.
    ScrapeSelection want = file.selection;
    c.want(want);
    const util::Result<ScrapeSelection> got = ResolveScrapeSelection(file, p.options);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << name;
  }

  // Nothing said anywhere: every device, every collector, no self metrics.
  const util::Result<ScrapeSelection> defaults =
      ResolveScrapeSelection(ConfigFile{}, Parse({}).options);
  // The result must be checked before it is dereferenced on the next line.
  ASSERT_TRUE(defaults);
  // These six are the collectors that the help text calls the default; softnet, qdisc, sockets,
  // ethtool and link run only when asked for.
  EXPECT_EQ(*defaults,
            (ScrapeSelection{
                "", "", {"arp", "conntrack", "netclass", "netdev", "netstat", "sockstat"}, false}));
  // The command line works on the defaults just as it does on a file's values, and the typed order
  // netdev, arp again comes out as arp, netdev.
  const Parsed on = Parse({"--self-metrics", "--collectors=netdev,arp"});
  const util::Result<ScrapeSelection> overDefaults =
      ResolveScrapeSelection(ConfigFile{}, on.options);
  ASSERT_TRUE(overDefaults);
  EXPECT_EQ(*overDefaults, (ScrapeSelection{"", "", {"arp", "netdev"}, true}));

  // A bad file ends the start whatever the command line says.
  file.selectionProblem = util::Error("/x.yaml:2: devices.include: invalid pattern: missing ): (");
  // The option given here replaces the very pattern that the file got wrong, and the result is
  // still the file's error.
  const util::Result<ScrapeSelection> failed =
      ResolveScrapeSelection(file, Parse({"--devices.include=eth0"}).options);
  ASSERT_FALSE(failed);
  // The error passes through word for word, so the user still sees the file name and line number.
  EXPECT_EQ(failed.error().Text(), "/x.yaml:2: devices.include: invalid pattern: missing ): (");
}

}  // namespace
}  // namespace corvane::config
