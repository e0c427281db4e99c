// The landing page in a real browser: headless chromium, inside the service's
// namespace, loads "/", and the test reads back the rendered DOM, the browser's
// own record of the requests it made (the icon among them) and a screenshot,
// which stays in the build folder as an artefact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "process_state.h"
#include "temp_dir.h"

namespace corvane::test {
namespace {

// Debian names the binary chromium; other systems chromium-browser.
std::string Browser() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (HaveProgram(name)) return name;
  }
  return "";
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    browser_ = Browser();
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  }

  // Runs the browser headless on `url` with `action` (--dump-dom, --screenshot=...);
  // its network log goes to `netLog`. Returns standard output.
  std::string RunBrowser(const NetNs& ns, const TempDir& profile, const std::string& url,
                         const std::string& action, const std::string& netLog, int* status) {
    const std::vector<std::string> argv =
        ns.Exec({"timeout", "60", browser_, "--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--no-default-browser-check", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile.Path(), "--window-size=1280,900",
                 // Leave time for the icon request after the page has loaded.
                 "--virtual-time-budget=3000", "--log-net-log=" + netLog, action, url});
    return corvane::test::Run(argv, status);
  }

  std::string browser_;
};

TEST_F(BrowserTest, LandingPageRendersWithLinksVersionAndIcon) {
  NetNs ns;
  CorvaneInstance c(ns);
  TempDir profile;
  const std::string url = "http://127.0.0.1:9122/";

  int st = 0;
  const std::string dom =
      RunBrowser(ns, profile, url, "--dump-dom", profile.File("dom-netlog.json"), &st);
  ASSERT_EQ(st, 0) << "the browser failed";
  EXPECT_NE(dom.find("<title>corvane</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>corvane</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<a href=\"/metrics\">Metrics</a>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<a href=\"/healthz\">Health Check</a>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos) << dom;

  const std::filesystem::path artefacts = CORVANE_ARTEFACT_DIR;
  std::filesystem::create_directories(artefacts);
  const std::string shot = (artefacts / "landing_page.png").string();
  std::filesystem::remove(shot);
  RunBrowser(ns, profile, url, "--screenshot=" + shot, profile.File("shot-netlog.json"), &st);
  ASSERT_EQ(st, 0) << "the browser failed";
  const std::string png = ReadFile(shot);
  ASSERT_GT(png.size(), 8u) << "no screenshot at " << shot;
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // The browser asks for the icon on its own time, after the page has
  // loaded, and headless it does not always get to it before it exits: it
  // must do so on one of a few visits.
  std::string requests =
      ReadFile(profile.File("dom-netlog.json")) + ReadFile(profile.File("shot-netlog.json"));
  for (int visit = 0; visit < 4 && requests.find(url + "favicon.ico") == std::string::npos;
       ++visit) {
    const std::string log = profile.File("again-" + std::to_string(visit) + "-netlog.json");
    RunBrowser(ns, profile, url, "--dump-dom", log, &st);
    requests += ReadFile(log);
  }
  EXPECT_NE(requests.find(url + "favicon.ico"), std::string::npos)
      << "the browser never requested the icon";
}

}  // namespace
}  // namespace corvane::test
