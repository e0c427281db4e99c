/*
 * Table tests that feed address strings to ParseListenAddress and compare either the host and port
 * it yields or the exact text of its error. The rows are ListenCase values, and both tests pass
 * theirs to Check, which takes the error branch when the row names an error text. Brackets around
 * an IPv6 host are expected to be gone from the parsed host.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/http_server.h"

namespace corvane::server {
namespace {

struct ListenCase {
  std::string address;
  std::string host;
  uint16_t port;
  std::string error;  // empty: accepted with host and port
};

// In a row with an error text the host and port stay "" and 0 and are not compared. A failed
// ASSERT returns from this function alone, so the calling loop still goes on to the next row.
void Check(const ListenCase& c) {
  const auto la = ParseListenAddress(c.address);
  if (c.error.empty()) {
    // ASSERT rather than EXPECT, because the lines below read through la, which holds no value
    // after a failure.
    ASSERT_TRUE(la) << c.address << ": " << la.error().Text();
    EXPECT_EQ(la->host, c.host) << c.address;
    EXPECT_EQ(la->port, c.port) << c.address;
  } else {
    ASSERT_FALSE(la) << c.address << " gave host " << la->host << " port " << la->port;
    EXPECT_EQ(la.error().Text(), c.error) << c.address;
  }
}

TEST(ParseListenAddress, SplitsHostAndPort) {
  const std::vector<ListenCase> cases = {
      {"0.0.0.0:9122", "0.0.0.0", 9122, ""},
      {":9122", "", 9122, ""},  // every address, IPv4 and IPv6
      {"[::]:9122", "::", 9122, ""},
      {"[::1]:80", "::1", 80, ""},
      {"localhost:9122", "localhost", 9122, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},  // the kernel picks the port
      {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
  };
  for (const ListenCase& c : cases) Check(c);
}

TEST(ParseListenAddress, FailuresReadAsListenerFailures) {
  const std::vector<ListenCase> cases = {
      {"127.0.0.1:65536", "", 0, "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:99999999999", "", 0, "listen tcp: address 99999999999: invalid port"},
      {"127.0.0.1:-1", "", 0, "listen tcp: address -1: invalid port"},
      {"[::1]:-1", "", 0, "listen tcp: address -1: invalid port"},
      {"127.0.0.1:9x", "", 0, "listen tcp: address 9x: invalid port"},
      {"127.0.0.1:", "", 0, "listen tcp: address : invalid port"},
      {"localhost", "", 0, "listen tcp: address localhost: missing port in address"},
      {"", "", 0, "listen tcp: address : missing port in address"},
      {"[::1]", "", 0, "listen tcp: address [::1]: missing port in address"},
      {"::1:9122", "", 0, "listen tcp: address ::1:9122: too many colons in address"},
      {"::9122", "", 0, "listen tcp: address ::9122: too many colons in address"},
  };
  for (const ListenCase& c : cases) Check(c);
}

}  // namespace
}  // namespace corvane::server
