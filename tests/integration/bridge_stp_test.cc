// A bridge with STP on and a short forward delay, scraped while its ports
// come up: each port is seen going from listening through learning to
// forwarding, every scraped state one that `bridge -j link show` gave just
// before or just after the scrape. About ten seconds of waiting on the
// kernel's timers, so it runs in the release pass only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

// The kernel's names of the states, by number.
const std::vector<std::string> kStates = {"disabled", "listening", "learning", "forwarding",
                                          "blocking"};

std::map<std::string, std::string> PortStates(const NetNs& ns) {
  std::map<std::string, std::string> out;
  for (const auto& p : nlohmann::json::parse(ns.Sh("bridge -j link show"))) {
    out[p.at("ifname").get<std::string>()] = p.at("state").get<std::string>();
  }
  return out;
}

TEST(BridgeStp, PortsGoFromListeningThroughLearningToForwarding) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces of its own";
  NetNs ns;
  ns.Ip("link add br0 type bridge");
  ns.Ip("link set br0 type bridge stp_state 1 forward_delay 200");
  const std::vector<std::string> ports = {"p0", "p1"};
  for (const std::string& p : ports) {
    ns.Ip("link add " + p + " type veth peer name " + p + "x");
    ns.Ip("link set " + p + " master br0");
    ns.Ip("link set " + p + "x up");
  }
  CorvaneOptions o;
  o.args = {"--collectors=+link"};
  CorvaneInstance c(ns, o);
  ns.Ip("link set br0 up");
  for (const std::string& p : ports) ns.Ip("link set " + p + " up");

  std::map<std::string, std::vector<int>> seen;  // each port's states, repeats joined
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool allForwarding = false;
  while (!allForwarding && std::chrono::steady_clock::now() < deadline) {
    const auto before = PortStates(ns);
    const Exposition e = c.Scrape();
    const auto after = PortStates(ns);
    allForwarding = true;
    for (const std::string& p : ports) {
      const auto value = e.Value("node_bridge_port_state", {{"bridge", "br0"}, {"port", p}});
      ASSERT_TRUE(value.has_value()) << p;
      const int state = static_cast<int>(*value);
      ASSERT_GE(state, 0);
      ASSERT_LT(state, static_cast<int>(kStates.size()));
      EXPECT_TRUE(kStates[state] == before.at(p) || kStates[state] == after.at(p))
          << p << ": scraped " << kStates[state] << ", bridge said " << before.at(p) << " then "
          << after.at(p);
      if (seen[p].empty() || seen[p].back() != state) seen[p].push_back(state);
      allForwarding = allForwarding && state == 3;
    }
    usleep(100 * 1000);
  }
  for (const std::string& p : ports) {
    SCOPED_TRACE(p);
    // Disabled may show for an instant before the port comes up.
    std::vector<int> states = seen[p];
    if (!states.empty() && states.front() == 0) states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace corvane::test
