// File header and record allocation: record arithmetic, the header copy, the
// update bracket, growing the file and the free list threaded through free records.
//
// File layout (little-endian):
//   | offset                          | size        | content                              |
//   |---------------------------------|-------------|--------------------------------------|
//   | 0                               | 12          | FileHeader                           |
//   | 12                              | to record 1 | owner's area (TreeHeader at 12)      |
//   | first-record offset + (n-1)*rs  | record size | record n, n = 1, 2, ...              |
//
// FileHeader:
//   | offset | size | field                                               |
//   |--------|------|-----------------------------------------------------|
//   | 0      | 2    | not interpreted; written back as last read          |
//   | 2      | 2    | record size, unsigned                               |
//   | 4      | 4    | first-record offset, signed                         |
//   | 8      | 4    | free-list head, 0 when the list is empty            |
//
// FreeMarker (first 6 bytes of a free record):
//   | offset | size | field                                               |
//   |--------|------|-----------------------------------------------------|
//   | 0      | 1    | status 255                                          |
//   | 1      | 1    | 0 when appended; left as it was when freed          |
//   | 2      | 4    | next free record, 0 at the end of the list          |
//
// Invariants:
//   1. Every change of the header or the free list is a read-modify-write of the
//      header inside an update bracket, so bytes 0..11 are locked throughout.
//   2. The header lock is held from before the header is read until after the
//      last cached record of the bracket is written.
//   3. Appended records are chained in ascending order in front of the old head
//      and committed before the header publishes them.
//   4. Allocation never leaves the free list empty: taking the last free record
//      appends 32 more at once.
//   5. Record size and first-record offset are loaded at open and never change.
//   6. Inside a bracket, writes reach the file in the order they were made: a
//      header or a prefix written past the cache first flushes the cache.
#include "datafile/file_header.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/internal.h"
#include "datafile/record_cache.h"

namespace datafile {

uint16_t FileHeader::RecordSize() const {
  return GetU16(bytes.data() + 2);
}
int32_t FileHeader::FirstRecordOffset() const {
  return GetI32(bytes.data() + 4);
}
RecordNumber FileHeader::FreeHead() const {
  return GetI32(bytes.data() + 8);
}
void FileHeader::SetRecordSize(uint16_t size) {
  PutU16(bytes.data() + 2, size);
}
void FileHeader::SetFirstRecordOffset(int32_t offset) {
  PutI32(bytes.data() + 4, offset);
}
void FileHeader::SetFreeHead(RecordNumber n) {
  PutI32(bytes.data() + 8, n);
}

RecordNumber FreeMarker::Next() const {
  return GetI32(bytes.data() + 2);
}
void FreeMarker::SetNext(RecordNumber n) {
  PutI32(bytes.data() + 2, n);
}

std::string LinkSource(RecordNumber from) {
  return from == 0 ? std::string("the header") : "record " + std::to_string(from);
}

std::string LinkOutsideFault(RecordNumber from, RecordNumber n, int32_t count) {
  return LinkSource(from) + " links to record " + std::to_string(n) + ", outside the " +
         std::to_string(count) + " records of the file";
}

std::string RecordSizeFault(uint16_t size, uint16_t minimum, const char* holds) {
  return "records of " + std::to_string(size) + " bytes cannot hold the " +
         std::to_string(minimum) + " bytes of " + holds;
}

std::string GeometryFault(int32_t size, uint16_t recordSize, int32_t firstRecordOffset,
                          uint16_t minimumRecordSize) {
  using std::to_string;
  if (size < kFileHeaderSize) {
    return "the file is " + to_string(size) + " bytes, shorter than its 12-byte header";
  }
  // The host reports a larger file as this size: no record past it has a
  // position the format's 32-bit offsets can hold.
  if (size == std::numeric_limits<int32_t>::max()) {
    return "the file is 2 GiB or larger, more than its 32-bit positions can address";
  }
  if (recordSize == 0) return "record size 0";
  if (recordSize > kMaxRecordSize) {
    return "record size " + to_string(recordSize) + " is larger than " + to_string(kMaxRecordSize);
  }
  if (recordSize < minimumRecordSize) {
    return "record size " + to_string(recordSize) + " is smaller than the " +
           to_string(minimumRecordSize) + " bytes its records need";
  }
  if (firstRecordOffset < kHeaderAreaSize) {
    return "first record offset " + to_string(firstRecordOffset) +
           " lies inside the 24 header bytes";
  }
  if (firstRecordOffset > size) {
    return "first record offset " + to_string(firstRecordOffset) +
           " lies beyond the end of the file (" + to_string(size) + " bytes)";
  }
  return {};
}

LinkWalk::LinkWalk(DataFile& file, const char* what, bool defer)
    : file_(file), what_(what), limit_(KnownRecordCount(file)), defer_(defer) {}

void LinkWalk::Fault(const std::string& fault, RecordNumber record) {
  fault_ = std::string(what_) + ": " + fault;
  faultRecord_ = record;
  faulted_ = true;
  if (!defer_) ReportDamage(file_.file, fault_, faultRecord_);
}

void LinkWalk::ReportFault() {
  if (faulted_ && !Failed(file_)) ReportDamage(file_.file, fault_, faultRecord_);
}

bool LinkWalk::CheckOutside(RecordNumber n, RecordNumber from) {
  if (Failed(file_)) return false;
  if (n > limit_ && !resynced_) {
    // Another process may have appended records this handle does not know yet.
    resynced_ = true;
    if (!ResyncFileSize(file_.file).IsOk()) return false;
    if (!RecordCount(file_, limit_).IsOk()) return false;
    if (n <= limit_) return true;
  }
  Fault(LinkOutsideFault(from, n, limit_), from);
  return false;
}

bool LinkWalk::RanInCircle() {
  if (!Failed(file_)) Fault("the links run in a circle", 0);
  return false;
}

bool RequireRecordSize(DataFile& file, uint16_t minimum, const char* what, const char* holds) {
  if (file.recordSize >= minimum) return true;
  ReportDamage(file.file,
               std::string(what) + ": " + RecordSizeFault(file.recordSize, minimum, holds));
  return false;
}

int32_t RecordPosition(const DataFile& file, RecordNumber n) {
  return (n - 1) * static_cast<int32_t>(file.recordSize) + file.firstRecordOffset;
}

namespace {
int32_t RecordsIn(const DataFile& file, int32_t size) {
  if (size <= file.firstRecordOffset) return 0;
  return (size - file.firstRecordOffset) / file.recordSize;
}
}  // namespace

Status RecordCount(DataFile& file, int32_t& count) {
  count = 0;
  if (!RequireOpen(file)) return Outcome(file);
  int32_t size = 0;
  Status status = FileSizeOf(file.file, size);
  count = RecordsIn(file, size);
  return status;
}

int32_t KnownRecordCount(DataFile& file) {
  if (!RequireOpen(file)) return 0;
  return RecordsIn(file, file.file.knownSize);
}

Status ReadFileHeader(DataFile& file, FileHeader& header) {
  if (!RequireOpen(file)) {
    header.bytes.fill(0);
    return Outcome(file);
  }
  return ReadAt(file.file, header.bytes.data(), 0, kFileHeaderSize);
}

Status WriteFileHeader(DataFile& file, FileHeader header) {
  if (Status status = BeginUpdate(file, 0); !status.IsOk()) return status;
  // Inside a bracket with a cache (a deletion and its freeing nested in one),
  // records changed before the header reach the file before it: a freed
  // record's mark before the free list names it.
  Status status = CacheFlushAll(file);
  if (status.IsOk()) status = WriteAt(file.file, header.bytes.data(), 0, kFileHeaderSize);
  if (status.IsOk()) file.header = header;
  Status ended = EndUpdate(file);
  return status.IsOk() ? ended : status;
}

Status BeginUpdate(DataFile& file, int16_t capacity) {
  // After a failure nothing more is changed; an outer bracket is still ended.
  if (!RequireOpen(file)) return Outcome(file);
  if (file.updateDepth > 0) {
    ++file.updateDepth;
    // A bracket that asks for a cache inside one holding none gets one for its
    // own span, so its record traffic reaches the file as it would on its own.
    if (capacity > 0 && file.cache.capacity <= 0) {
      CacheSetup(file, capacity);
      if (file.cache.capacity > 0) file.cacheDepth = file.updateDepth;
    }
    return Status::Ok();
  }
  uint16_t code = LockRange(EngineOf(file), false, file.file.handle, 0, kFileHeaderSize);
  if (code != 0) {
    // A share or DOS-version condition has been reported already.
    if (Failed(file)) return Outcome(file);
    ReportFileError(file.file, FaultKind::Lock, code);
    return Status::Fault(FaultKind::Lock, code, file.file.path.Str());
  }
  file.updateDepth = 1;
  file.headerLocked = true;
  file.resynced = false;
  // Under the header lock no other node can be writing: reads need no checks.
  ++file.file.uncheckedAll;
  CacheSetup(file, capacity);
  return Status::Ok();
}

Status EndUpdate(DataFile& file) {
  if (file.updateDepth <= 0) return Outcome(file);
  if (--file.updateDepth > 0) {
    if (file.cacheDepth > file.updateDepth) {
      file.cacheDepth = 0;
      return CacheRelease(file);
    }
    return Outcome(file);
  }
  file.cacheDepth = 0;
  file.resynced = false;
  Status status = CacheRelease(file);
  if (file.file.uncheckedAll > 0) --file.file.uncheckedAll;
  Status unlocked = ReleaseHeaderLock(file);
  return status.IsOk() ? unlocked : status;
}

Status ReleaseHeaderLock(DataFile& file) {
  if (!file.headerLocked) return Outcome(file);
  file.headerLocked = false;
  uint16_t code = LockRange(EngineOf(file), true, file.file.handle, 0, kFileHeaderSize);
  if (code == 0 || Failed(file)) return Outcome(file);
  ReportFileError(file.file, FaultKind::Unlock, code);
  return Status::Fault(FaultKind::Unlock, code, file.file.path.Str());
}

Status ExtendFile(DataFile& file, int32_t count) {
  if (count <= 0) return Outcome(file);
  if (!RequireOpen(file)) return Outcome(file);
  if (!RequireRecordSize(file, kFreeMarkerSize, "free list", "a free marker")) {
    return Outcome(file);
  }
  const size_t size = file.recordSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(count) * size, 0);
  if (Status status = EnsureResynced(file); !status.IsOk()) return status;
  if (Status status = ReadFileHeader(file, file.header); !status.IsOk()) return status;
  int32_t m = 0;
  if (Status status = RecordCount(file, m); !status.IsOk()) return status;
  for (int32_t i = 1; i <= count; ++i) {
    uint8_t* slot = buffer.data() + static_cast<size_t>(i - 1) * size;
    slot[0] = kFreeStatus;
    slot[1] = 0;
    PutI32(slot + 2, i < count ? m + i + 1 : file.header.FreeHead());
  }
  // One transfer when it fits the 16-bit count; otherwise whole records per piece.
  const int32_t perPiece = std::max<int32_t>(1, kMaxTransfer / static_cast<int32_t>(size));
  for (int32_t done = 0; done < count;) {
    int32_t records = std::min(count - done, perPiece);
    Status status =
        WriteAt(file.file, buffer.data() + static_cast<size_t>(done) * size,
                RecordPosition(file, m + 1 + done), static_cast<uint16_t>(records * size));
    // The header does not publish records that were not written.
    if (!status.IsOk()) return status;
    done += records;
  }
  CommitFile(file);
  file.header.SetFreeHead(m + 1);
  return WriteFileHeader(file, file.header);
}

Status AllocateRecord(DataFile& file, RecordNumber& n) {
  n = 0;
  if (!RequireOpen(file)) return Outcome(file);
  if (!RequireRecordSize(file, kFreeMarkerSize, "free list", "a free marker")) {
    return Outcome(file);
  }
  if (Status status = BeginUpdate(file, 0); !status.IsOk()) return status;
  // Ends the bracket of a failed allocation: no record is handed out.
  auto fail = [&] {
    n = 0;
    static_cast<void>(EndUpdate(file));  // the failure already pending is the result
    return Outcome(file);
  };
  static_cast<void>(ReadFileHeader(file, file.header));  // a failure is met below
  RecordNumber head = file.header.FreeHead();
  if (head != 0) {
    LinkWalk walk(file, "free list");
    if (!walk.Check(head, 0)) return fail();
    FreeMarker marker;
    if (!ReadRecordPrefix(file, marker.bytes.data(), head).IsOk()) return fail();
    // Handing out a record that is not marked free would overwrite a live one.
    if (marker.bytes[0] != kFreeStatus) {
      ReportDamage(file.file,
                   "free list: the header names record " + std::to_string(head) +
                       ", which is not marked free",
                   head);
      return fail();
    }
    if (!walk.Check(marker.Next(), head)) return fail();
    n = head;
    file.header.SetFreeHead(marker.Next());
    // Nested inside this bracket, the header write cannot be refused; a write
    // failure is pending and met below.
    static_cast<void>(WriteFileHeader(file, file.header));
  }
  if (file.header.FreeHead() == 0) static_cast<void>(ExtendFile(file, RecordsPerExtension));
  if (n == 0) {
    static_cast<void>(ReadFileHeader(file, file.header));
    n = file.header.FreeHead();
    // The appended records are chained in ascending order: n's link is n + 1.
    file.header.SetFreeHead(n + 1);
    static_cast<void>(WriteFileHeader(file, file.header));
  }
  if (Failed(file)) return fail();
  return EndUpdate(file);
}

Status FreeRecord(DataFile& file, RecordNumber n) {
  if (!RequireOpen(file)) return Outcome(file);
  if (!RequireRecordSize(file, kFreeMarkerSize, "free list", "a free marker")) {
    return Outcome(file);
  }
  if (Status status = BeginUpdate(file, 0); !status.IsOk()) return status;
  // The size is asked for only when n lies past what the engine knows of it.
  int32_t count = KnownRecordCount(file);
  // A failed size query gives 0 and stays pending; it is met below.
  if (n > count) static_cast<void>(RecordCount(file, count));
  if (!Failed(file) && (n < 1 || n > count)) {
    // A prefix written there would land in the owner's area or past the end.
    ReportDamage(file.file,
                 "record " + std::to_string(n) + " to be freed is outside the " +
                     std::to_string(count) + " records of the file",
                 n);
  }
  if (Failed(file)) {
    static_cast<void>(EndUpdate(file));  // the failure pending is the result
    return Outcome(file);
  }
  static_cast<void>(ReadFileHeader(file, file.header));  // a failure stops the writes below
  RecordNumber oldHead = file.header.FreeHead();
  // The record is marked free before the header names it: a process stopped
  // between the two writes leaves a free record on no list, which a repair can
  // put back, never a list head that is not marked free.
  FreeMarker marker;
  static_cast<void>(ReadRecordPrefix(file, marker.bytes.data(), n));
  marker.bytes[0] = kFreeStatus;
  marker.SetNext(oldHead);
  if (WriteRecordPrefix(file, marker.bytes, n).IsOk()) {
    file.header.SetFreeHead(n);
    static_cast<void>(WriteFileHeader(file, file.header));  // nested: not refused
  }
  Status status = Outcome(file);
  Status ended = EndUpdate(file);
  return status.IsOk() ? ended : status;
}

}  // namespace datafile
