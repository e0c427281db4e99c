/*
 * Answers come from listing /proc, which has one entry per descriptor or thread, so counts are
 * snapshots that can change while being taken.
 */
#include "process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace corvane::test {

namespace {

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// For the calling process the count includes the descriptor that opendir itself holds, equally in
// each call.
int CountOpenFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

int CountRingFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  std::array<char, 64> target;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // readlink adds no terminator, hence the explicit length. A descriptor closed meanwhile gives
    // -1 and is passed over.
    const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target.data(), target.size());
    if (len > 0 &&
        std::string_view(target.data(), static_cast<size_t>(len)) == "anon_inode:[io_uring]") {
      ++n;
    }
  }
  closedir(d);
  return n;
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace corvane::test
