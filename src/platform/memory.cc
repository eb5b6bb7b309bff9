// The allocator's settings for large buffers (memory.h). glibc raises its
// threshold for mapping a buffer on its own to the size of each mapped buffer
// freed, so after one 12 MB table is freed the next ones come from the heap,
// which it keeps; a fixed threshold keeps every large buffer mapped.
#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReturnLargeBuffersWhenFreed() {
  // 1 MB: far above any record or name, far below any image or table.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace platform
