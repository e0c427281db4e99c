#include "server/connection_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace corvane::server {

// A slab's header, at its start; its objects follow from kObjectsStart on.
struct ConnectionMemory::Slab {
  Slab* prev = nullptr;  // in the list of slabs of its class with room
  Slab* next = nullptr;
  void* free = nullptr;  // the first object freed, which holds the next
  size_t fresh = 0;      // objects never handed out start at this index
  size_t cls = 0;
  size_t used = 0;
  size_t capacity = 0;
  bool listed = false;  // in withRoom_
};

namespace {

constexpr size_t kObjectsStart = 256;
static_assert(kObjectsStart >= sizeof(void*) * 8);

size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / ConnectionMemory::kClassStep; }

size_t ClassBytes(size_t cls) { return (cls + 1) * ConnectionMemory::kClassStep; }

// kSlabBytes mapped at a multiple of kSlabBytes, so that an object finds its
// slab by its address.
void* MapAligned() {
  constexpr size_t kSize = ConnectionMemory::kSlabBytes;
  void* raw =
      ::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kSize - 1) & ~(kSize - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kSize;
  if (end > aligned + kSize)
    ::munmap(reinterpret_cast<void*>(aligned + kSize), end - aligned - kSize);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

ConnectionMemory::~ConnectionMemory() {
  util::MutexLock lock(&mu_);
  for (Slab* s : spare_) {
    if (s != nullptr) ::munmap(s, kSlabBytes);
  }
  for (Slab* s : withRoom_) {
    while (s != nullptr) {
      Slab* next = s->next;
      ::munmap(s, kSlabBytes);
      s = next;
    }
  }
}

ConnectionMemory::Slab* ConnectionMemory::NewSlab(size_t cls) {
  Slab* s = spare_[cls];
  if (s != nullptr) {
    spare_[cls] = nullptr;
    return s;
  }
  void* mem = MapAligned();
  if (mem == nullptr) return nullptr;
  s = new (mem) Slab;
  s->cls = cls;
  const size_t size = ClassBytes(cls);
  s->capacity = (kSlabBytes - kObjectsStart) / size;
  ++slabs_;
  return s;
}

void ConnectionMemory::Unlink(Slab*& list, Slab* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  if (list == s) list = s->next;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void* ConnectionMemory::Allocate(size_t bytes) {
  if (bytes > kLargestClass) return ::operator new(bytes);
  const size_t cls = ClassOf(bytes);
  util::MutexLock lock(&mu_);
  Slab* s = withRoom_[cls];
  if (s == nullptr) {
    s = NewSlab(cls);
    if (s == nullptr) throw std::bad_alloc();
    s->next = withRoom_[cls];
    if (s->next != nullptr) s->next->prev = s;
    withRoom_[cls] = s;
    s->listed = true;
  }
  void* object;
  if (s->free != nullptr) {
    object = s->free;
    s->free = *static_cast<void**>(object);
  } else {
    // Pages that no object has reached yet are never touched.
    object = reinterpret_cast<char*>(s) + kObjectsStart + s->fresh++ * ClassBytes(cls);
  }
  ++s->used;
  if (s->used == s->capacity) Unlink(withRoom_[cls], s);
  return object;
}

void ConnectionMemory::Free(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kLargestClass) {
    ::operator delete(p);
    return;
  }
  Slab* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(kSlabBytes - 1));
  util::MutexLock lock(&mu_);
  *static_cast<void**>(p) = s->free;
  s->free = p;
  --s->used;
  const size_t cls = s->cls;
  if (s->used == 0) {
    if (s->listed) Unlink(withRoom_[cls], s);
    if (spare_[cls] == nullptr) {
      // Kept whole; its pages go back to the system meanwhile.
      ::madvise(reinterpret_cast<char*>(s) + 4096, kSlabBytes - 4096, MADV_DONTNEED);
      s->free = nullptr;
      s->fresh = 0;
      spare_[cls] = s;
    } else {
      ::munmap(s, kSlabBytes);
      --slabs_;
    }
    return;
  }
  if (!s->listed) {
    s->next = withRoom_[cls];
    if (s->next != nullptr) s->next->prev = s;
    withRoom_[cls] = s;
    s->listed = true;
  }
}

size_t ConnectionMemory::Slabs() const {
  util::MutexLock lock(&mu_);
  return slabs_;
}

}  // namespace corvane::server
