// The allocator's settings for large buffers and the large-page mappings
// (memory.h). glibc raises its threshold for mapping a buffer on its own to the
// size of each mapped buffer freed, so after one 12 MB table is freed the next
// ones come from the heap, which it keeps; a fixed threshold keeps every large
// buffer mapped.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

namespace {

// The host's small page: mappings are made and trimmed in whole pages of it.
constexpr size_t kSmallPageSize = 4096;

size_t RoundUp(size_t n, size_t unit) {
  return (n + unit - 1) / unit * unit;
}

}  // namespace

void ReturnLargeBuffersWhenFreed() {
  // 1 MB: far above any record or name, far below any image or table.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void* AllocateLarge(size_t bytes, Pages pages) {
  if (pages == Pages::Small || bytes < kLargePageSize) return ::operator new(bytes, std::nothrow);
  const size_t length = RoundUp(bytes, kSmallPageSize);
  if (length > SIZE_MAX - kLargePageSize) return nullptr;
  // One large page more than asked, so an aligned start lies inside; what lies
  // before and after it goes back at once. The length is not rounded up to a
  // large page: a last part short of 2 MB stays on small pages, so no more is
  // held than is written.
  void* mapped = mmap(nullptr, length + kLargePageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = RoundUp(start, kLargePageSize);
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + length + kLargePageSize;
  if (end > aligned + length) {
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  }
  // A refusal (a kernel without large pages, a process they are turned off
  // for) leaves the mapping on small pages, which serves all the same.
  static_cast<void>(madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE));
  return reinterpret_cast<void*>(aligned);
}

void FreeLarge(void* memory, size_t bytes, Pages pages) {
  if (memory == nullptr) return;
  if (pages == Pages::Small || bytes < kLargePageSize) {
    ::operator delete(memory);
    return;
  }
  munmap(memory, RoundUp(bytes, kSmallPageSize));
}

}  // namespace platform
