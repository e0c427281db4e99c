#include "process_state.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace corvane::test {

int CountOpenFds(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace corvane::test
