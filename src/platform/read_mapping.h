// Inside the platform layer only: shared read-only mappings of data files, through
// which positioned reads copy bytes without a system call, and the bus-error guard
// that keeps a file shrinking underneath a mapping from ending the program.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace platform {

// How a read through the mapping is kept safe:
//   1. Bytes are copied only below the file size last learnt through the handle
//      (fstat at mapping time and again on every miss), so a file that grows is
//      followed: a read past the known size re-learns it and widens the mapping.
//   2. A file cut shorter by another process may leave whole mapped pages past
//      its new end; touching one raises SIGBUS. The process-wide SIGBUS handler
//      knows the mapped ranges (a fixed table, read without allocating): for an
//      address inside one it maps a zero page over the faulting page and marks
//      the mapping faulted, and the copy runs on. The copy sees the mark, throws
//      its bytes away, the mapping is made again from the size now learnt, and a
//      read past the new end goes through the handle and comes back short.
//      A SIGBUS at any other address goes to the handler that was there before.
//   3. Caveat: after such a cut, bytes past the new end that share the last page
//      with the file's remaining bytes read as zeros (the host clears them) until
//      a read misses; only a read through the handle could tell, and that is the
//      system call the mapping saves. The BBS never shortens its data files.
class ReadMappings {
 public:
  // Maps the whole file behind handle. DosInvalidFunction for anything but an
  // ordinary file on a local file system, or a DOS code of the host's refusal.
  uint16_t Map(Handle handle);
  // True when handle has a mapping.
  bool Has(Handle handle) const;
  // Copies count bytes at position into out when the file reaches that far;
  // false when the caller must read through the handle instead.
  bool Copy(Handle handle, void* out, int64_t position, uint16_t count);
  // The mapping of handle as it stands, renewed first when it met a cut file;
  // an empty view when there is none.
  MappedView View(Handle handle);
  // Drops the mapped pages of [offset, offset + length) from this process's
  // memory (whole pages inside the range); the mapping stays.
  void Drop(Handle handle, int64_t offset, int64_t length);
  // Ends the mapping of handle, if any.
  void Unmap(Handle handle);
};

ReadMappings& Mappings();

}  // namespace platform
