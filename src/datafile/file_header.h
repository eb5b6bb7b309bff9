// File header and record allocation: record arithmetic, the header copy, the
// update bracket that serialises structural changes between processes, record
// and prefix I/O, and the free list (a stack threaded through free records).
#pragma once

#include <array>
#include <cstdint>

#include "datafile/shared_file.h"

namespace datafile {

// Status byte of a free record.
constexpr uint8_t kFreeStatus = 255;
constexpr int32_t RecordsPerExtension = 32;

// The first 6 bytes of a free record: status 255, a byte left as it was, the link.
struct FreeMarker {
  std::array<uint8_t, 6> bytes{};
  RecordNumber Next() const;
  void SetNext(RecordNumber n);
};

int32_t RecordPosition(const DataFile& file, RecordNumber n);
// count := whole records in the file as this handle sees it. A failed size query
// is fatal (count 0), and then the result.
[[nodiscard]] Status RecordCount(DataFile& file, int32_t& count);
// Whole records in the file by the size the engine last learnt, without asking
// the host: the bound of walks, refreshed by RecordCount when a link lies past it.
int32_t KnownRecordCount(DataFile& file);
// Every operation below returns Ok, or the fault that stopped it: the fatal
// condition pending on the file's engine, or for the update lock a refusal.
[[nodiscard]] Status ReadFileHeader(DataFile& file, FileHeader& header);
// Under an update bracket of its own; not written when the bracket is refused
// (the result is then the refusal, kind Lock).
[[nodiscard]] Status WriteFileHeader(DataFile& file, FileHeader header);
// The outermost call locks bytes 0..11 and sets up a cache of up to capacity.
// Ok when the bracket is held; a refused lock is kind Lock with the DOS code
// (already reported as a message), anything else the fatal condition.
[[nodiscard]] Status BeginUpdate(DataFile& file, int16_t capacity);
// The outermost call writes the cache back and unlocks. A failed write-back is
// the result; a failed unlock is kind Unlock (a message) when nothing worse
// happened.
[[nodiscard]] Status EndUpdate(DataFile& file);
// Unlocks the header if this process still holds it (EndUpdate's last step; also
// the close's, after a write-back that ended the program inside EndUpdate).
[[nodiscard]] Status ReleaseHeaderLock(DataFile& file);
// One whole record (record size bytes), through the cache when there is one.
[[nodiscard]] Status ReadRecord(DataFile& file, RecordNumber n, uint8_t* buffer);
[[nodiscard]] Status WriteRecord(DataFile& file, RecordNumber n, const uint8_t* buffer);
// The first 6 bytes of record n.
[[nodiscard]] Status ReadRecordPrefix(DataFile& file, uint8_t* buffer, RecordNumber n);
[[nodiscard]] Status WriteRecordPrefix(DataFile& file, std::array<uint8_t, 6> bytes,
                                       RecordNumber n);
[[nodiscard]] Status ExtendFile(DataFile& file, int32_t count);
// n := a free record (0 whenever the result is not Ok).
[[nodiscard]] Status AllocateRecord(DataFile& file, RecordNumber& n);
[[nodiscard]] Status FreeRecord(DataFile& file, RecordNumber n);

}  // namespace datafile
