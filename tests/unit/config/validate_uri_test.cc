#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "config/command_line.h"
#include "util/uri.h"

namespace corvane::config {
namespace {

TEST(ValidateUri, AcceptsHttpAndHttpsTargetsAndNamesWhatIsWrongOtherwise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // accepted
      {"http://example.com:9122/metrics", ""},
      {"https://example.com", ""},
      {"HTTP://example.com/", ""},
      {"HtTpS://user:pw@example.com:443/a?b=c", ""},
      {"http://[::1]:9122/metrics", ""},
      {"http://example.com/a b", ""},  // a blank is allowed in the path, not the host
      // a scheme other than http or https
      {"ftp://example.com/", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"//example.com/metrics", "unsupported scheme: "},
      {"mailto:someone", "unsupported scheme: mailto"},
      {"example.com:9122", "unsupported scheme: example.com"},  // without "//" a host is a scheme
      // not a request target
      {"metrics", "invalid URI format: parse \"metrics\": invalid URI for request"},
      {"ht_tp://example.com",
       "invalid URI format: parse \"ht_tp://example.com\": invalid URI for request"},
      {"1http://x/", "invalid URI format: parse \"1http://x/\": invalid URI for request"},
      {"://x/", "invalid URI format: parse \"://x/\": missing protocol scheme"},
      {"http://exa mple.com/",
       "invalid URI format: parse \"http://exa mple.com/\": invalid character \" \" in host name"},
      {"http://example.com/%zz",
       "invalid URI format: parse \"http://example.com/%zz\": invalid URL escape \"%zz\""},
      {"http://example.com/%4",
       "invalid URI format: parse \"http://example.com/%4\": invalid URL escape \"%4\""},
      {"http://example.com:port/",
       "invalid URI format: parse \"http://example.com:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://x/\n",
       "invalid URI format: parse \"http://x/\\n\": invalid control character in URL"},
      // a password never shows in the failure
      {"http://user:s3cret@example.com/%zz",
       "invalid URI format: parse \"http://user:xxxxx@example.com/%zz\": invalid URL escape "
       "\"%zz\""},
      {"http://user:s3cret@exa mple.com/",
       "invalid URI format: parse \"http://user:xxxxx@exa mple.com/\": invalid character \" \" "
       "in host name"},
  };
  for (const auto& [uri, want] : cases) {
    const util::Result<void> got = util::ValidateUri(uri);
    if (want.empty()) {
      EXPECT_TRUE(got) << uri << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << uri;
      EXPECT_EQ(got.error().Text(), want) << uri;
    }
  }
}

TEST(RedactPassword, HidesOnlyThePasswordOfTheUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@host:1/p", "http://user:xxxxx@host:1/p"},
      {"https://user:p:w@host", "https://user:xxxxx@host"},
      {"http://user@host/p:q@r", "http://user@host/p:q@r"},
      {"http://host:1/a@b:c", "http://host:1/a@b:c"},
      {"/path:x@y", "/path:x@y"},
      {"http://:pw@host/", "http://:xxxxx@host/"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(util::RedactPassword(raw), want) << raw;
}

TEST(CheckOptions, ARejectedScrapeUriWarnsTwiceAndBecomesEmpty) {
  struct Case {
    std::string uri;
    bool insecure;
    std::string wantUri;
    std::vector<std::string> wantLines;
  };
  const std::vector<Case> cases = {
      {"", false, "", {}},
      {"http://127.0.0.1:8080/status", false, "http://127.0.0.1:8080/status", {}},
      {"ftp://example.com/x",
       false,
       "",
       {"level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n",
        "level=warning msg=\"Use default scrape uri: \"\n"}},
      {"http://[::1/",
       true,
       "",
       {"level=warning msg=\"Invalid scrape uri: invalid URI format: parse \\\"http://[::1/\\\": "
        "missing ']' in host\"\n",
        "level=warning msg=\"Use default scrape uri: \"\n",
        "level=warning msg=\"Insecure mode enabled, this is not recommended for production "
        "use.\"\n"}},
  };
  for (const Case& c : cases) {
    auto captured = std::make_shared<test::Captured>();
    logger::LoggerOptions o;
    o.stderrWriter = std::make_unique<test::CaptureWriter>(captured);
    logger::Logger log(std::move(o));
    log.InitDefaultLog();
    CommandLine options;
    options.scrapeUri = c.uri;
    options.insecure = c.insecure;
    CheckOptions(options, log);
    EXPECT_EQ(options.scrapeUri, c.wantUri) << c.uri;
    EXPECT_EQ(captured->lines, c.wantLines) << c.uri;
  }
}

}  // namespace
}  // namespace corvane::config
