/*
 * Counts the entries of a process's /proc directories, and tells root by the effective user id.
 */
#include "process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace corvane::test {

namespace {

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the entries that count are named by numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// For the calling process this includes the descriptor opendir itself holds.
int CountOpenFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

bool IsRoot() { return geteuid() == 0; }

}  // namespace corvane::test
