/*
 * Runs the service as a child process in a test's network namespace and talks to it over HTTP. The
 * constructor writes the configuration before it starts the process, then by default polls
 * /healthz until the service answers. Get opens a fresh connection for each request, and both
 * WaitReady and Scrape are built on it. The destructor ends a service that is still running and
 * checks its exit, while a test that calls Stop judges the returned status itself.
 */
#include "corvane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace corvane::test {

// Checks that `needles` appear in `text` in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  // The search continues behind each match, so a needle listed twice must occur twice.
  size_t at = 0;
  for (const std::string& n : needles) {
    const size_t found = text.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\nin:\n" << text;
    at = found + n.size();
  }
}

std::string CorvaneBinary() { return CORVANE_BINARY; }

const std::vector<std::string>& NetClassSources() {
  static const std::vector<std::string> kSources = {"netlink", "sysfs"};
  return kSources;
}

CorvaneInstance::CorvaneInstance(const NetNs& ns, CorvaneOptions options)
    : ns_(ns), options_(std::move(options)) {
  WriteFile(ConfigPath(), "port: " + std::to_string(options_.port) + "\nlog:\n  log_path: " +
                              LogPath() + "\n" + options_.extraConfig + "\n");
  std::vector<std::string> argv = options_.wrapper;
  // The wrapper comes first because it executes what follows it, and options_.args come after
  // --config; ns.Exec then puts its own prefix before them all.
  argv.insert(argv.end(), {CorvaneBinary(), "--config=" + ConfigPath()});
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  process_ = std::make_unique<Subprocess>(ns.Exec(argv));
  if (options_.waitReady) {
    EXPECT_TRUE(WaitReady()) << "corvane did not answer /healthz; stderr:\n" << process_->Stderr();
  }
}

CorvaneInstance::~CorvaneInstance() {
  if (!process_->Running()) return;
  // A service still running is stopped the way its users stop it, so that a
  // sanitizer build reports leaks and any fault of the stop on the way out.
  process_->Signal(SIGTERM);
  const auto st = process_->Wait(std::chrono::seconds(10));
  // No status means the wait timed out. SIGKILL cannot be caught, so the second wait reaps the
  // child.
  if (!st) {
    ADD_FAILURE() << "corvane did not stop within 10 s of SIGTERM";
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
    return;
  }
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
    ADD_FAILURE() << "corvane ended with wait status " << *st << " after SIGTERM; stderr:\n"
                  << process_->Stderr();
  }
}

bool CorvaneInstance::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A service that has already ended will never answer, so waiting out the timeout would only
    // delay the failure.
    if (!process_->Running()) return false;
    if (Get("/healthz").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

HttpResponse CorvaneInstance::Get(const std::string& target, const Headers& headers) const {
  return Fetch(ns_, options_.port, "GET", target, headers);
}

Exposition CorvaneInstance::Scrape(const std::string& path) const {
  const HttpResponse r = Get(path);
  EXPECT_EQ(r.status, 200u) << r.body;
  Exposition e = ParseExposition(r.body);
  // The streamed message is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(e.errors.empty()) << "unreadable exposition lines, first: " << e.errors.front();
  return e;
}

int CorvaneInstance::Stop(int signo, std::chrono::milliseconds timeout) {
  process_->Signal(signo);
  const auto st = process_->Wait(timeout);
  // A time-out and a death by signal both give -1, which no exit status (0 to 255) can equal.
  if (!st || !WIFEXITED(*st)) return -1;
  return WEXITSTATUS(*st);
}

}  // namespace corvane::test
