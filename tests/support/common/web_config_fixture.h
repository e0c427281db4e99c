// WebConfigFixture: a test fixture whose tests share one set of certificates
// and keys (WebConfigFiles), made once for the suite by the openssl command,
// and a web.yml beside them. A test skips where the command is missing.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FIXTURE_H_
#define CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "web_config_files.h"

namespace corvane::test {

class WebConfigFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() { tls_ = std::make_unique<WebConfigFiles>(); }
  static void TearDownTestSuite() { tls_.reset(); }

  void SetUp() override {
    if (!tls_->Made() && !HasCommand("openssl")) {
      GTEST_SKIP() << "the openssl command is not installed";
    }
    ASSERT_TRUE(tls_->Made()) << "the openssl command could not make the test certificates";
  }

  static std::string Pem(const std::string& name) { return tls_->Text(name); }
  static std::string Dir() { return tls_->Dir(); }
  // The web configuration file's path, beside the certificates.
  static std::string File() { return tls_->File("web.yml"); }

  static inline std::unique_ptr<WebConfigFiles> tls_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_WEB_CONFIG_FIXTURE_H_
