// How the process takes memory from the host. A program that holds a whole data
// file and then lets it go (tarnwickctl's looks at a BBS) must give the freed
// buffers back, or its peak grows by what the allocator keeps for reuse. The
// large arrays that are filled whole or read at random (a file's image, the
// name tables, the checker's links) take memory the host can back with 2 MB
// pages: one page fault per 2 MB while they fill, one TLB entry per 2 MB
// while they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace platform {

// Large buffers (a file's image, a table of names, a list of records) are
// mapped on their own and returned to the host when freed, whatever sizes were
// freed before. Call once, at the start of main.
void ReturnLargeBuffersWhenFreed();

// The size of the host's large pages, and the smallest buffer given one.
inline constexpr size_t kLargePageSize = size_t{2} << 20;

// bytes of memory, nullptr when the host has none. From kLargePageSize on, the
// memory is a mapping of its own, aligned to kLargePageSize and marked for
// large pages; where the host refuses the mark (no large pages, or not for
// this process) the mapping serves as it is, on small pages. Smaller buffers
// come from the heap. Nothing is written first: a fresh mapping reads as
// zeros, heap memory as whatever it held.
void* AllocateLarge(size_t bytes);
// Frees what AllocateLarge(bytes) gave, with the same bytes.
void FreeLarge(void* memory, size_t bytes);

// A standard allocator over AllocateLarge (std::bad_alloc when it fails). Its
// containers' resize and size constructor leave new elements
// default-initialised: bytes and integers unset, a struct's member
// initialisers run. Give a value (assign(n, 0)) where zeros are meant.
template <typename T>
class LargeAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* memory = AllocateLarge(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t n) noexcept { FreeLarge(memory, n * sizeof(T)); }

  // Default-initialises: a buffer about to be filled is not cleared first.
  template <typename U>
  void construct(U* at) noexcept(noexcept(::new (static_cast<void*>(at)) U)) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;
// The bytes of a whole file, as a check reads it and a memory file holds it.
using ByteImage = LargeVector<uint8_t>;

}  // namespace platform
