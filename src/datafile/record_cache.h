// The write-back record cache that lives inside one update bracket: read-ahead of
// up to 1,024 bytes on a miss, cyclic replacement, dirty records with consecutive
// numbers written in one transfer. Sized from the platform's heap figures.
#pragma once

#include <cstdint>

#include "datafile/shared_file.h"

namespace datafile {

void CacheSetup(DataFile& file, int16_t requested);
// Writes back what is dirty (unless a failure is pending) and drops the cache.
[[nodiscard]] Status CacheRelease(DataFile& file);
// Slot number of record n, 0 when it is not cached.
int16_t CacheLookup(const DataFile& file, RecordNumber n);
// A full cache first writes back its dirty slots when the victim is dirty.
[[nodiscard]] Status CacheInsert(DataFile& file, RecordNumber n, const uint8_t* data, bool dirty);
// Writing back dirty slots: the result is the write's failure, if any.
[[nodiscard]] Status CacheFlushEntry(DataFile& file, int16_t slot);
[[nodiscard]] Status CacheFlushAll(DataFile& file);

}  // namespace datafile
