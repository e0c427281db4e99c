// ConnectionMemory: where a connection's own objects live (its session and
// its request buffer), in slabs of their own apart from the heap, so that
// what thousands of connections held goes back to the system when they close.
//
// The heap cannot give it back: Asio keeps the state of every socket it has
// registered in a pool that never shrinks, each state a couple of hundred
// bytes allocated between the connections' objects, and one live state keeps
// its whole page. 19,000 idle connections left 68 MB of free heap that no
// trim could return.
//
// Sizes up to kLargestClass are rounded up to a class (multiples of 256
// bytes) and served from 64 KiB slabs that hold one class each; a slab whose
// objects are all freed is unmapped, but one spare per class is kept so that
// a connection coming and going costs no system call. Larger sizes go to the
// heap.
//
//   ConnectionMemory memory;
//   auto session = std::allocate_shared<Session>(ConnectionAllocator<Session>(&memory), ...);
//   beast::basic_flat_buffer<ConnectionAllocator<char>> buffer(ConnectionAllocator<char>(&memory));
//
// Thread-safety: Allocate and Free may run on any threads at once (one lock,
// taken once per object; a connection allocates a few). The memory must
// outlive every object allocated from it.
#ifndef CORVANE_SERVER_CONNECTION_MEMORY_H_
#define CORVANE_SERVER_CONNECTION_MEMORY_H_

#include <array>
#include <cstddef>

#include "util/mutex.h"

namespace corvane::server {

class ConnectionMemory {
 public:
  static constexpr size_t kLargestClass = 4096;
  static constexpr size_t kClassStep = 256;
  static constexpr size_t kSlabBytes = 64 * 1024;

  ConnectionMemory() = default;
  // Unmaps every slab; REQUIRES: every object has been freed.
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // At least `bytes` bytes, aligned for any object; throws std::bad_alloc as
  // operator new does when no memory is to be had.
  void* Allocate(size_t bytes);
  // REQUIRES: `p` came from Allocate(bytes).
  void Free(void* p, size_t bytes) noexcept;

  // Slabs mapped now.
  size_t Slabs() const;

 private:
  struct Slab;
  static constexpr size_t kClasses = kLargestClass / kClassStep;

  Slab* NewSlab(size_t cls) REQUIRES(mu_);
  static void Unlink(Slab*& list, Slab* s);

  mutable util::Mutex mu_;
  std::array<Slab*, kClasses> withRoom_ GUARDED_BY(mu_){};  // slabs of each class with room
  std::array<Slab*, kClasses> spare_ GUARDED_BY(mu_){};     // an empty slab kept per class
  size_t slabs_ GUARDED_BY(mu_) = 0;
};

// A standard allocator over a ConnectionMemory.
template <typename T>
class ConnectionAllocator {
 public:
  // NOLINTNEXTLINE(readability-identifier-naming): the name the standard looks for
  using value_type = T;

  explicit ConnectionAllocator(ConnectionMemory* memory) noexcept : memory_(memory) {}
  template <typename U>
  ConnectionAllocator(
      const ConnectionAllocator<U>& o) noexcept  // NOLINT(google-explicit-constructor)
      : memory_(o.Memory()) {}

  // NOLINTBEGIN(readability-identifier-naming): the names the standard looks for
  T* allocate(size_t n) { return static_cast<T*>(memory_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { memory_->Free(p, n * sizeof(T)); }
  // NOLINTEND(readability-identifier-naming)

  ConnectionMemory* Memory() const { return memory_; }
  template <typename U>
  bool operator==(const ConnectionAllocator<U>& o) const noexcept {
    return memory_ == o.Memory();
  }

 private:
  ConnectionMemory* memory_;
};

}  // namespace corvane::server

#endif  // CORVANE_SERVER_CONNECTION_MEMORY_H_
