// TestPki: a throw-away certificate authority and the certificates and keys
// that a TLS test needs, made with the openssl command in a temporary
// directory of its own (removed with it). No key is ever committed.
//
//   TestPki pki;
//   const TestPki::Pair server = pki.Issue("server", "DNS:localhost,IP:127.0.0.1", false);
//   // server.cert, server.key, pki.CaCert() are paths
//
// Not thread-safe.
#ifndef CORVANE_TESTS_SUPPORT_PKI_H_
#define CORVANE_TESTS_SUPPORT_PKI_H_

#include <string>

#include "temp_dir.h"

namespace corvane::test {

class TestPki {
 public:
  struct Pair {
    std::string cert;
    std::string key;
  };

  // A new CA named `name` (RSA 2048, valid for 825 days).
  explicit TestPki(const std::string& name = "corvane test CA");

  // A certificate signed by the CA for `commonName`, with the subject
  // alternative names `sans` (openssl's form: "DNS:localhost,IP:127.0.0.1",
  // "email:a@b", "URI:spiffe://x"; empty: none), for a server or a client,
  // valid for `days` days. Each call makes new files.
  Pair Issue(const std::string& commonName, const std::string& sans, bool client, int days = 398);

  const std::string& CaCert() const { return caCert_; }

  // The serial number of a certificate file, as openssl prints it.
  static std::string Serial(const std::string& certFile);

 private:
  TempDir dir_;
  std::string caCert_;
  std::string caKey_;
  int issued_ = 0;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_PKI_H_
