// The write-back record cache of one update bracket, and record and prefix I/O
// through it (straight to the file when the DataFile has no cache).
//
// Cache state, in memory only (held in the DataFile):
//   | field       | meaning                                                  |
//   |-------------|----------------------------------------------------------|
//   | capacity    | slots; 0 means no cache                                  |
//   | count       | slots in use, 1..count                                   |
//   | nextVictim  | slot replaced next once full; walks 1..count cyclically  |
//   | entries     | slot k at index k-1: record number, dirty flag           |
//   | buffers     | slot k's record at (k-1) * record size                   |
//
// Invariants:
//   1. A record number occupies at most one slot; slots 1..count are valid.
//   2. The table and buffers exist exactly when capacity > 0, which is only
//      inside an update bracket: nothing cached outlives the header lock.
//   3. A dirty slot holds data newer than the file; it is written before its
//      slot is reused and before the bracket ends, never overwritten by a read.
//   5. Records made dirty reach the file in the order they were made dirty
//      (a dirty victim takes every dirty slot with it, in that order), joined
//      into one transfer only where that order runs through consecutive record
//      numbers. An update therefore lands on the file write by write in the
//      order its code chose, and a process killed part-way leaves a prefix of
//      that order, never a later link without the earlier one it relies on.
//   4. Capacity is 0 or at least 5 slots, at most 65,000 bytes of table and
//      buffers, and leaves 17,408 bytes of heap free.
#include "datafile/record_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "platform/dos.h"

namespace datafile {

namespace {

constexpr int64_t kCacheBytesCap = 65000;
constexpr int64_t kHeapReserve = 17408;
constexpr int64_t kEntryBytes = 5;
constexpr int16_t kMinimumSlots = 5;
constexpr int32_t kReadAheadBytes = 1024;
constexpr int32_t kPrefixSize = kFreeMarkerSize;

uint8_t* SlotData(DataFile& file, int16_t slot) {
  return file.cache.buffers.data() + static_cast<size_t>(slot - 1) * file.recordSize;
}

CacheEntry& Entry(DataFile& file, int16_t slot) {
  return file.cache.entries[slot - 1];
}

Status ReadDirect(DataFile& file, RecordNumber n, uint8_t* buffer) {
  return ReadAt(file.file, buffer, RecordPosition(file, n), file.recordSize);
}

void MarkDirty(DataFile& file, int16_t slot) {
  CacheEntry& entry = Entry(file, slot);
  if (entry.dirty) return;
  entry.dirty = true;
  entry.dirtySince = ++file.cache.dirtyCount;
}

// Records gathered into one transfer at most: count div 2 slots, within the
// largest free block; 0 when fewer than three (no gathering buffer).
int32_t GatherLimit(const DataFile& file) {
  const int32_t size = file.recordSize;
  int32_t g = static_cast<int32_t>(
      std::min<int64_t>(file.cache.count / 2, platform::MaxAvail(HostOf(file.file)) / size));
  return g <= 2 ? 0 : g;
}

}  // namespace

void CacheSetup(DataFile& file, int16_t requested) {
  RecordCache& cache = file.cache;
  cache = RecordCache{};
  if (requested <= 0) return;
  cache.nextVictim = 1;
  const int64_t perSlot = file.recordSize + kEntryBytes;
  int64_t byBlock =
      std::min<int64_t>(kCacheBytesCap, platform::MaxAvail(HostOf(file.file))) / perSlot;
  int64_t byTotal =
      (static_cast<int64_t>(platform::MemAvail(HostOf(file.file))) - kHeapReserve) / perSlot;
  int64_t n = std::min<int64_t>({requested, byBlock, byTotal});
  // A cache of 1 to 4 slots costs more than it saves.
  if (n < kMinimumSlots) return;
  cache.capacity = static_cast<int16_t>(n);
  cache.entries.assign(static_cast<size_t>(n), CacheEntry{});
  cache.buffers.assign(static_cast<size_t>(n) * file.recordSize, 0);
}

Status CacheRelease(DataFile& file) {
  if (file.cache.capacity <= 0) return Outcome(file);
  // After a failure the bracket's changes are incomplete: none is written.
  Status status = Failed(file) ? Outcome(file) : CacheFlushAll(file);
  file.cache = RecordCache{};
  return status;
}

int16_t CacheLookup(const DataFile& file, RecordNumber n) {
  for (int16_t slot = 1; slot <= file.cache.count; ++slot) {
    if (file.cache.entries[slot - 1].number == n) return slot;
  }
  return 0;
}

Status CacheInsert(DataFile& file, RecordNumber n, const uint8_t* data, bool dirty) {
  RecordCache& cache = file.cache;
  if (cache.capacity <= 0) return Outcome(file);
  Status status;
  int16_t slot = 0;
  if (cache.count < cache.capacity) {
    slot = ++cache.count;
  } else {
    slot = cache.nextVictim;
    // All dirty slots go, in the order they were made dirty, so that the victim
    // never reaches the file ahead of a change made before it.
    if (Entry(file, slot).dirty) status = CacheFlushAll(file);
    // Replacement walks the slots cyclically, whatever their use.
    if (++cache.nextVictim > cache.count) cache.nextVictim = 1;
  }
  Entry(file, slot) = CacheEntry{n, false, 0};
  if (dirty) MarkDirty(file, slot);
  std::memcpy(SlotData(file, slot), data, file.recordSize);
  return status;
}

Status CacheFlushEntry(DataFile& file, int16_t slot) {
  RecordCache& cache = file.cache;
  if (cache.capacity <= 0) return Outcome(file);
  const int16_t half = cache.count / 2;
  const int32_t size = file.recordSize;
  const int32_t g = GatherLimit(file);
  std::vector<uint8_t> gather(static_cast<size_t>(g) * size);

  int32_t gathered = 0;
  int16_t visited = 0;
  int16_t s = slot;
  RecordNumber last = Entry(file, slot).number - 1;
  RecordNumber first = 0;
  do {
    CacheEntry& entry = Entry(file, s);
    if (entry.dirty) {
      if (g > 0 && entry.number == last + 1) {
        entry.dirty = false;
        std::memcpy(gather.data() + static_cast<size_t>(gathered) * size, SlotData(file, s), size);
        if (gathered == 0) first = entry.number;
        ++gathered;
        last = entry.number;
      } else if (visited == 0) {
        // Only the requested slot is written alone (no gathering buffer).
        entry.dirty = false;
        Status status = WriteAt(file.file, SlotData(file, s), RecordPosition(file, entry.number),
                                static_cast<uint16_t>(size));
        if (!status.IsOk()) return status;
      }
    }
    ++visited;
    if (++s > cache.count) s = 1;
  } while (visited != half && gathered != g);
  if (gathered > 0) {
    return WriteAt(file.file, gather.data(), RecordPosition(file, first),
                   static_cast<uint16_t>(gathered * size));
  }
  return Outcome(file);
}

Status CacheFlushAll(DataFile& file) {
  RecordCache& cache = file.cache;
  if (cache.capacity <= 0) return Outcome(file);
  std::vector<int16_t> dirty;
  for (int16_t slot = 1; slot <= cache.count; ++slot) {
    if (Entry(file, slot).dirty) dirty.push_back(slot);
  }
  std::sort(dirty.begin(), dirty.end(), [&](int16_t a, int16_t b) {
    return Entry(file, a).dirtySince < Entry(file, b).dirtySince;
  });
  const int32_t size = file.recordSize;
  const int32_t g = GatherLimit(file);
  std::vector<uint8_t> gather(static_cast<size_t>(std::max(g, 1)) * size);
  for (size_t i = 0; i < dirty.size() && !Failed(file);) {
    // A run of the dirty order whose record numbers follow one another.
    const RecordNumber first = Entry(file, dirty[i]).number;
    int32_t run = 0;
    while (i < dirty.size() && run < std::max(g, 1) &&
           Entry(file, dirty[i]).number == first + run) {
      CacheEntry& entry = Entry(file, dirty[i]);
      entry.dirty = false;
      std::memcpy(gather.data() + static_cast<size_t>(run) * size, SlotData(file, dirty[i]), size);
      ++run;
      ++i;
    }
    Status status = WriteAt(file.file, gather.data(), RecordPosition(file, first),
                            static_cast<uint16_t>(run * size));
    if (!status.IsOk()) return status;
  }
  return Outcome(file);
}

Status ReadRecord(DataFile& file, RecordNumber n, uint8_t* buffer) {
  if (!RequireOpen(file)) {
    std::memset(buffer, 0, file.recordSize);
    return Outcome(file);
  }
  const int32_t size = file.recordSize;
  if (int16_t slot = CacheLookup(file, n); slot != 0) {
    std::memcpy(buffer, SlotData(file, slot), size);
    return Status::Ok();
  }
  if (file.cache.capacity <= 0) return ReadDirect(file, n, buffer);
  int64_t len = std::min<int64_t>(kReadAheadBytes / size, file.cache.capacity);
  // Bounded by the size the engine knows, without a size query per miss: inside
  // the bracket only this process can extend the file, its own writes keep the
  // known size, and a record past it (appended before the lock was taken) is
  // read alone.
  len = std::min<int64_t>(len, static_cast<int64_t>(KnownRecordCount(file)) - n + 1);
  len = std::min<int64_t>(len, platform::MaxAvail(HostOf(file.file)) / (size + 1));
  if (len <= 1) {
    // A failed read is not cached.
    Status status = ReadDirect(file, n, buffer);
    if (!status.IsOk()) return status;
    return CacheInsert(file, n, buffer, false);
  }
  // len records of size bytes fit in kReadAheadBytes: the block (zero, as a
  // failed read leaves it) and its flags live on the stack, not on the heap at
  // every miss.
  std::array<uint8_t, kReadAheadBytes> block{};
  std::array<uint8_t, kReadAheadBytes + 1> cached{};
  Status read =
      ReadAt(file.file, block.data(), RecordPosition(file, n), static_cast<uint16_t>(len * size));
  std::memcpy(buffer, block.data(), size);
  if (!read.IsOk()) return read;
  // All lookups first: a record already cached, perhaps dirty and newer than the
  // file, is never replaced by the copy just read.
  for (int64_t i = 1; i < len; ++i) cached[i] = CacheLookup(file, n + static_cast<int32_t>(i)) != 0;
  Status status = CacheInsert(file, n, block.data(), false);
  for (int64_t i = 1; i < len && status.IsOk(); ++i) {
    if (!cached[i]) {
      status = CacheInsert(file, n + static_cast<int32_t>(i),
                           block.data() + static_cast<size_t>(i) * size, false);
    }
  }
  return status;
}

Status WriteRecord(DataFile& file, RecordNumber n, const uint8_t* buffer) {
  if (!RequireOpen(file)) return Outcome(file);
  if (int16_t slot = CacheLookup(file, n); slot != 0) {
    std::memcpy(SlotData(file, slot), buffer, file.recordSize);
    MarkDirty(file, slot);
    return Status::Ok();
  }
  if (file.cache.capacity <= 0) {
    return WriteAt(file.file, buffer, RecordPosition(file, n), file.recordSize);
  }
  return CacheInsert(file, n, buffer, true);
}

Status ReadRecordPrefix(DataFile& file, uint8_t* buffer, RecordNumber n) {
  // A cached slot is one record long; the prefix must lie inside it.
  if (!RequireOpen(file) ||
      !RequireRecordSize(file, kFreeMarkerSize, "record prefix", "a free marker")) {
    std::memset(buffer, 0, kPrefixSize);
    return Outcome(file);
  }
  if (int16_t slot = CacheLookup(file, n); slot != 0) {
    std::memcpy(buffer, SlotData(file, slot), kPrefixSize);
    return Status::Ok();
  }
  return ReadAt(file.file, buffer, RecordPosition(file, n), kPrefixSize);
}

Status WriteRecordPrefix(DataFile& file, std::array<uint8_t, 6> bytes, RecordNumber n) {
  // A cached slot is one record long; the prefix must lie inside it.
  if (!RequireOpen(file)) return Outcome(file);
  if (!RequireRecordSize(file, kFreeMarkerSize, "record prefix", "a free marker")) {
    return Outcome(file);
  }
  if (int16_t slot = CacheLookup(file, n); slot != 0) {
    std::memcpy(SlotData(file, slot), bytes.data(), kPrefixSize);
    MarkDirty(file, slot);
    return Status::Ok();
  }
  // Past the cache: what was changed before reaches the file first.
  if (Status flushed = CacheFlushAll(file); !flushed.IsOk()) return flushed;
  return WriteAt(file.file, bytes.data(), RecordPosition(file, n), kPrefixSize);
}

}  // namespace datafile
