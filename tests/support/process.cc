/*
 * Starts a child with its output sent to files, and waits for it by pid. status_ is empty until
 * Wait has reaped the child, and both Running and the destructor rely on that. Run builds on
 * Subprocess, and HaveProgram on Run.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "files.h"

extern char** environ;

namespace corvane::test {

Subprocess::Subprocess(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir_.File("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, dir_.File("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which live until the constructor ends; the null
  // marks the end of the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Subprocess::~Subprocess() {
  // Until it is reaped, a child's pid cannot be reused, so the kill reaches the right process.
  // With status_ set, the pid may already belong to another one.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Subprocess::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    // Checked before the deadline, so a zero timeout, as in Running, still polls once. After the
    // child is reaped the loop is skipped, because a second waitpid would find no child.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Subprocess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Subprocess::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string Subprocess::Stderr() const { return ReadFile(dir_.File("stderr")); }

std::string Run(const std::vector<std::string>& argv, int* status) {
  Subprocess p(argv);
  const auto st = p.Wait(std::chrono::minutes(2));
  // -1 means a timeout or an end by signal. After a timeout, the output so far is returned and the
  // destructor of `p` kills the child.
  if (status != nullptr) *status = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  return p.Stdout();
}

bool HaveProgram(const std::string& name) {
  int status = 0;
  // The second "sh" becomes $0 and `name` becomes $1, quoted so that the shell does not split it.
  Run({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", name}, &status);
  return status == 0;
}

}  // namespace corvane::test
