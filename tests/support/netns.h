// NetNs: a network namespace of the test's own, with a unique name, removed
// with everything in it on destruction. Commands run inside it with
// `ip netns exec`, which also gives them the namespace's own /sys. Creating
// one needs root; tests skip without it.
#ifndef CORVANE_TESTS_SUPPORT_NETNS_H_
#define CORVANE_TESTS_SUPPORT_NETNS_H_

#include <string>
#include <vector>

namespace corvane::test {

class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }

  // Runs `ip -n <name> <args...>`; fails the test on a non-zero status.
  std::string Ip(const std::string& args) const;

  // Runs a shell command inside the namespace and returns its standard output;
  // fails the test on a non-zero status unless `status` is given.
  std::string Sh(const std::string& command, int* status = nullptr) const;

  // The argument list that runs argv inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const;

  // A socket of the namespace (socket(2)'s domain and type, close-on-exec
  // added), or -1.
  int Socket(int domain, int type) const;

  // A connected TCP socket to 127.0.0.1:port inside the namespace, or -1;
  // from the IPv4 address `source` when given (any of 127.0.0.0/8 will do).
  int Connect(int port, const std::string& source = "") const;

 private:
  std::string name_;
};

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_NETNS_H_
