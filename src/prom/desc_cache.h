// DescCache: descriptors built on first use and kept for the life of the process.
//
// A look-up takes the lock, returns the cached descriptor or builds, stores and
// returns a new one. The label names given when an entry is built stay with it:
// later look-ups of the same key return that descriptor whatever they pass. The
// lock is held only for the look-up and insertion. Thread-safe.
#ifndef CORVANE_PROM_DESC_CACHE_H_
#define CORVANE_PROM_DESC_CACHE_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "prom/desc.h"
#include "util/mutex.h"

namespace corvane::prom {

class DescCache {
 public:
  // Returns the descriptor stored under `key`, first calling build() (which
  // returns a DescPtr) to make and store it when there is none.
  template <typename Build>
  DescPtr GetOrBuild(std::string_view key, Build&& build) {
    util::MutexLock lock(&mu_);
    auto it = descs_.find(key);
    if (it == descs_.end()) it = descs_.emplace(std::string(key), build()).first;
    return it->second;
  }

  size_t Size() const {
    util::MutexLock lock(&mu_);
    return descs_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable util::Mutex mu_;
  std::unordered_map<std::string, DescPtr, Hash, std::equal_to<>> descs_ GUARDED_BY(mu_);
};

}  // namespace corvane::prom

#endif  // CORVANE_PROM_DESC_CACHE_H_
