/*
 * Drives the openssl command to create a self-signed authority in the constructor and to sign a
 * new certificate with it on each Issue. Files are kept in dir_, which the class declares before
 * the paths built from it.
 */
#include "pki.h"

#include <gtest/gtest.h>

#include <vector>

#include "files.h"
#include "process.h"

namespace corvane::test {
namespace {

// Runs an openssl command; fails the test when it does not succeed.
void OpenSsl(const std::vector<std::string>& args) {
  // sh takes the word after the script as $0, so the last "openssl" is not an argument, and "$@"
  // passes the rest on unsplit. Run returns only standard output, so 2>&1 brings error messages
  // into the failure text.
  std::vector<std::string> argv = {"sh", "-c", "openssl \"$@\" 2>&1", "openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  const std::string out = Run(argv, &status);
  ASSERT_EQ(status, 0) << "openssl failed: " << out;
}

}  // namespace

TestPki::TestPki(const std::string& name)
    : caCert_(dir_.File("ca.crt")), caKey_(dir_.File("ca.key")) {
  OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey_, "-out", caCert_,
           "-days", "825", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:true",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestPki::Pair TestPki::Issue(const std::string& commonName, const std::string& sans, bool client,
                             int days) {
  // The number goes up before use, so the first files are named cert1 and a later call does not
  // overwrite them.
  const std::string base = dir_.File("cert" + std::to_string(++issued_));
  Pair pair{base + ".crt", base + ".key"};
  std::string ext = std::string("basicConstraints=CA:false\nextendedKeyUsage=") +
                    (client ? "clientAuth" : "serverAuth") + "\n";
  if (!sans.empty()) ext += "subjectAltName=" + sans + "\n";
  // By default `openssl x509 -req` does not copy extensions from the request, so they are given in
  // a file when signing.
  WriteFile(base + ".ext", ext);
  OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", pair.key, "-out", base + ".csr",
           "-subj", "/CN=" + commonName});
  OpenSsl({"x509", "-req", "-in", base + ".csr", "-CA", caCert_, "-CAkey", caKey_,
           "-CAcreateserial", "-out", pair.cert, "-days", std::to_string(days), "-extfile",
           base + ".ext"});
  return pair;
}

std::string TestPki::Serial(const std::string& certFile) {
  return Run({"openssl", "x509", "-noout", "-serial", "-in", certFile});
}

}  // namespace corvane::test
