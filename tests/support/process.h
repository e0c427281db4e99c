// Subprocess: a child process for tests, with its standard output and error
// captured in files of a temporary directory, so that a child that writes a
// lot never blocks. The destructor kills (SIGKILL) and reaps a child that is
// still running. Not thread-safe.
#ifndef CORVANE_TESTS_SUPPORT_PROCESS_H_
#define CORVANE_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace corvane::test {

class Subprocess {
 public:
  // Starts argv[0] (looked up in PATH) with the arguments.
  explicit Subprocess(std::vector<std::string> argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signo) const;

  // Waits up to `timeout` for the child to end; returns its wait status
  // (decode with WIFEXITED/WEXITSTATUS), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and returns its standard output; `status` gets
// the exit status when given.
std::string Run(const std::vector<std::string>& argv, int* status = nullptr);

// Whether a program of that name is found in PATH.
bool HaveProgram(const std::string& name);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_PROCESS_H_
