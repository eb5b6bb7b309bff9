// How the process takes memory from the host. A program that holds a whole data
// file and then lets it go (tarnwickctl's looks at a BBS) must give the freed
// buffers back, or its peak grows by what the allocator keeps for reuse. A
// buffer about to be filled (a file's image) is not cleared first, and the
// large arrays read at random (the name tables, the checker's links) take
// memory the host can back with 2 MB pages.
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

// Where a buffer's memory comes from.
enum class Pages : uint8_t {
  // The heap (large buffers mapped on their own, ReturnLargeBuffersWhenFreed),
  // on small pages: for a buffer filled once front to back, such as a file's
  // image. A host that clears each large page as it is first touched, and
  // takes them from memory it has handed back to its hypervisor, gives the
  // 160 large pages of a 324 MB image slower than 80,000 small ones
  // (0.85 s of system time against 0.3 s, a million users); the image is not
  // read at random enough to win that back.
  Small,
  // From kLargePageSize on, a mapping of its own, aligned to kLargePageSize
  // and marked for large pages; where the host refuses the mark (no large
  // pages, or not for this process) the mapping serves as it is, on small
  // pages. Smaller buffers come from the heap. For arrays read at random (the
  // name tables, the checker's links): one TLB entry covers 2 MB of them.
  Large,
};

// bytes of memory from where pages says, nullptr when the host has none.
// Nothing is written first: a fresh mapping reads as zeros, heap memory as
// whatever it held.
void* AllocateLarge(size_t bytes, Pages pages);
// Frees what AllocateLarge(bytes, pages) gave, with the same bytes and pages.
void FreeLarge(void* memory, size_t bytes, Pages pages);

// A standard allocator over AllocateLarge (std::bad_alloc when it fails). Its
// containers' resize and size constructor leave new elements
// default-initialised: bytes and integers unset, a struct's member
// initialisers run. Give a value (assign(n, 0)) where zeros are meant.
template <typename T, Pages kPages>
class BufferAllocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = BufferAllocator<U, kPages>;
  };
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  BufferAllocator() = default;
  template <typename U>
  BufferAllocator(const BufferAllocator<U, kPages>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* memory = AllocateLarge(n * sizeof(T), kPages);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t n) noexcept { FreeLarge(memory, n * sizeof(T), kPages); }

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
  bool operator==(const BufferAllocator<U, kPages>&) const noexcept {
    return true;
  }
};

// An array read at random, on large pages where the host has them.
template <typename T>
using LargePageVector = std::vector<T, BufferAllocator<T, Pages::Large>>;
// The bytes of a whole file, as a check reads it and a memory file holds it:
// filled by the read, not cleared before it.
using ByteImage = std::vector<uint8_t, BufferAllocator<uint8_t, Pages::Small>>;

}  // namespace platform
