// Connection memory: objects of every class land in slabs of their own, and
// slabs go back to the system once their objects are freed.
#include "server/connection_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::server {
namespace {

TEST(ConnectionMemory, ObjectsAreAlignedDistinctAndWritable) {
  ConnectionMemory memory;
  std::vector<std::pair<void*, size_t>> objects;
  std::set<uintptr_t> seen;
  for (size_t bytes : {1u, 16u, 255u, 256u, 257u, 2128u, 4096u, 4097u, 70000u}) {
    for (int i = 0; i < 100; ++i) {
      void* p = memory.Allocate(bytes);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << bytes;
      EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second) << bytes;
      std::memset(p, 0xA5, bytes);
      objects.emplace_back(p, bytes);
    }
  }
  // No object overlaps the next one of its class: each still holds its bytes.
  for (const auto& [p, bytes] : objects) {
    const auto* b = static_cast<const unsigned char*>(p);
    EXPECT_EQ(b[0], 0xA5);
    EXPECT_EQ(b[bytes - 1], 0xA5);
  }
  for (const auto& [p, bytes] : objects) memory.Free(p, bytes);
}

TEST(ConnectionMemory, SlabsOfFreedObjectsAreUnmappedButOneSparePerClass) {
  ConnectionMemory memory;
  constexpr size_t kSession = 2128;  // about a session's size
  std::vector<void*> sessions;
  for (int i = 0; i < 19000; ++i) sessions.push_back(memory.Allocate(kSession));
  const size_t perSlab = (ConnectionMemory::kSlabBytes - 256) / 2304;
  EXPECT_EQ(memory.Slabs(), (19000 + perSlab - 1) / perSlab);
  for (void* p : sessions) memory.Free(p, kSession);
  EXPECT_EQ(memory.Slabs(), 1u) << "the spare";
  // The spare serves the next connection without a new mapping, and a freed
  // object is handed out again.
  void* a = memory.Allocate(kSession);
  EXPECT_EQ(memory.Slabs(), 1u);
  memory.Free(a, kSession);
  EXPECT_EQ(memory.Allocate(kSession), a);
  memory.Free(a, kSession);
}

TEST(ConnectionMemory, AnAllocatorServesStandardContainersAndSharedObjects) {
  ConnectionMemory memory;
  {
    std::vector<int, ConnectionAllocator<int>> v{ConnectionAllocator<int>(&memory)};
    for (int i = 0; i < 2000; ++i) v.push_back(i);  // grows past the largest class
    EXPECT_EQ(v[1999], 1999);
    auto shared = std::allocate_shared<std::pair<int, double>>(
        ConnectionAllocator<std::pair<int, double>>(&memory), 7, 2.5);
    EXPECT_EQ(shared->first, 7);
    EXPECT_GE(memory.Slabs(), 1u);
  }
  // One spare for each class the vector passed through (256 to 4096 bytes).
  EXPECT_LE(memory.Slabs(), 5u) << "spares only";
}

TEST(ConnectionMemory, ThreadsAllocateAndFreeAtOnce) {
  ConnectionMemory memory;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memory, t] {
      std::vector<std::pair<void*, size_t>> held;
      for (int i = 0; i < 5000; ++i) {
        const size_t bytes = 64 + static_cast<size_t>((i * 37 + t) % 3000);
        held.emplace_back(memory.Allocate(bytes), bytes);
        std::memset(held.back().first, t, bytes);
        if (i % 3 == 0) {
          memory.Free(held.front().first, held.front().second);
          held.erase(held.begin());
        }
      }
      for (const auto& [p, bytes] : held) memory.Free(p, bytes);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(memory.Slabs(), ConnectionMemory::kLargestClass / ConnectionMemory::kClassStep);
}

}  // namespace
}  // namespace corvane::server
