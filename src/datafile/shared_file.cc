// Shared data files: opening and closing, positioned transfers with their retry
// and re-sync rules, the header-range lock, commit, and every message and exit of
// the engine (the fatal reports, handed to the reporter, and the exit-time I/O
// error report).
#include "datafile/shared_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/exit.h"
#include "platform/timing.h"

namespace datafile {

namespace {

// Ticks waited between attempts while another process holds a lock (about half
// a second), and at the end of the exit report so it can be read.
constexpr int16_t kRetryWaitTicks = 9;
constexpr int16_t kReportWaitTicks = 4;
// A conflicting transfer is retried until this many waits have passed: 121 attempts.
constexpr int kTransferRetries = 120;
// A lock is retried until this many waits have passed: 46 attempts.
constexpr int kLockRetries = 45;
// Byte-range locks need file sharing, which DOS has from 3.30 on.
constexpr int kLockingDosVersion = 330;

bool IsLockConflict(uint16_t code) {
  return code == platform::DosAccessDenied || code == platform::DosLockViolation;
}

// Console output at the cursor; one overload for literals and built strings.
void Say(std::string_view bytes) {
  platform::WriteText(bytes);
}
void SayLine(std::string_view bytes) {
  Say(bytes);
  platform::WriteLine();
}
void WriteDecimal(uint32_t value) {
  Say(std::to_string(value));
}

// A byte a walk never reads unchecked: bytes 0 to 11 hold the header, the range
// other nodes lock for their updates.
constexpr int32_t kProbedFrom = 12;
// The end of every probe: any record the file may come to have.
constexpr uint32_t kProbeEnd = 0x7FFFFFFF;

// One attempt of a positioned read: 0, the DOS code, or kShortRead. One host
// transfer at the known position and at most one lock check.
uint16_t ReadOnce(SharedFile& file, void* buffer, int32_t position, uint16_t count) {
  bool unchecked = file.uncheckedAll > 0 || (file.uncheckedRecords > 0 && position >= kProbedFrom);
  uint16_t done = 0;
  uint16_t code = platform::DosReadAt(file.handle, buffer, position, count, &done, !unchecked);
  if (code != 0) return code;
  return done < count ? kShortRead : 0;
}

// Under this process's own header lock no other node holds a lock on the file
// (they lock only the header, and only inside an update), so the write needs no
// check of its own.
uint16_t WriteOnce(SharedFile& file, const void* buffer, int32_t position, uint16_t count) {
  uint16_t done = 0;
  bool checked = file.uncheckedAll == 0;
  uint16_t code = platform::DosWriteAt(file.handle, buffer, position, count, &done, checked);
  if (code != 0) return code;
  if (done < count) return kShortWrite;
  file.knownSize = std::max(file.knownSize, position + static_cast<int32_t>(count));
  return 0;
}

}  // namespace

int32_t FileSizeOrHalt(platform::Handle handle) {
  if (Failed()) return 0;
  int32_t size = 0;
  uint16_t code = platform::DosFileSize(handle, &size);
  if (code != 0) {
    FatalIoError(code);
    return 0;
  }
  return size;
}

int32_t FileSizeOrHalt(SharedFile& file) {
  int32_t size = FileSizeOrHalt(file.handle);
  if (!Failed()) file.knownSize = size;
  return size;
}

// Why one probe serves a whole walk. Other processes lock only the header (bytes
// 0 to 11) and only for an update; records are never locked. A probe that finds
// no lock on bytes 12 and up therefore lets the walk read without checks, and
// the reads see exactly what checked reads would. A node that takes the header
// lock after the probe and writes its records one transfer at a time can show
// the walk a transient state (a cycle, a link not yet written, a record just
// freed); checked reads would see the same, since they never look at the header.
// The tree search meets that case itself: a doubtful answer while another node
// is inside an update is waited out and searched again (tree.cc).
ReadProbe::ReadProbe(DataFile& file) {
  SharedFile& shared = file.file;
  if (!file.isOpen || file.updateDepth > 0 || Failed()) return;
  if (shared.uncheckedRecords > 0) {
    // Inside a probe of the whole step (X-Ref's): its finding holds here too.
    lockSeen_ = shared.probeSawLock;
    return;
  }
  // The whole file first: usually nothing at all is locked.
  bool held = true;
  uint16_t code = platform::DosForeignLockHeld(shared.handle, 0, kProbeEnd, &held);
  lockSeen_ = code != 0 || held;
  if (code == 0 && held) {
    code = platform::DosForeignLockHeld(shared.handle, kProbedFrom, kProbeEnd - kProbedFrom, &held);
  }
  if (code != 0 || held) return;  // per-transfer checks with their retries
  unchecked_ = &shared;
  ++shared.uncheckedRecords;
  shared.probeSawLock = lockSeen_;
}

ReadProbe::~ReadProbe() {
  if (unchecked_ != nullptr && unchecked_->uncheckedRecords > 0) --unchecked_->uncheckedRecords;
}

platform::MappedView InPlaceView(const DataFile& file) {
  const SharedFile& shared = file.file;
  if (!file.isOpen || file.cache.capacity > 0) return {};
  if (shared.uncheckedAll == 0 && shared.uncheckedRecords == 0) return {};
  return platform::DosViewMapping(shared.handle);
}

bool ForeignUpdateInProgress(const SharedFile& file) {
  if (!MultinodeLocking() || file.mode == FileModeClosed) return false;
  bool held = true;
  platform::DosForeignLockHeld(file.handle, 0, kFileHeaderSize, &held);
  return held;
}

ForeignUpdateRetry::ForeignUpdateRetry(SharedFile& file, const ReadProbe& probe)
    : file_(file), waitsLeft_(kLockRetries), lockSeen_(probe.LockSeen()) {}

bool ForeignUpdateRetry::Again(bool fault) {
  if (ForeignUpdateInProgress(file_)) {
    while (waitsLeft_ > 0) {
      platform::WaitTicks(kRetryWaitTicks);
      --waitsLeft_;
      if (!ForeignUpdateInProgress(file_)) return true;
    }
    // The same report as an update lock refused after its attempts.
    ReportFileError(file_, FaultKind::Lock, platform::DosLockViolation);
    return false;
  }
  if (lockSeen_) {
    lockSeen_ = false;
    return true;
  }
  if (fault && !confirming_) {
    confirming_ = true;
    return true;
  }
  return false;
}

EngineState& Engine() {
  static EngineState state;
  return state;
}

void InitDataFileEngine() {
  Engine() = EngineState{};
  Engine().DosVersion = platform::GetDosVersion();
  platform::AddExitStep(IoErrorExitReport);
}

void MarkDataFileClosed(DataFile& file) {
  file.file.mode = FileModeClosed;
  file.file.handle = platform::kNoHandle;
  file.file.knownSize = 0;
  file.file.uncheckedAll = 0;
  file.isOpen = false;
  file.updateDepth = 0;
  file.recordSize = 0;
  file.firstRecordOffset = 0;
  file.resynced = false;
  file.cache = RecordCache{};
  file.headerLocked = false;
}

bool RequireOpen(DataFile& file) {
  if (Failed()) return false;
  if (file.isOpen) return true;
  LastIoResult() = kFileNotOpen;
  ReportFileError(file.file, FaultKind::Read, kFileNotOpen);
  return false;
}

bool OpenDataFile(DataFile& file, const Text& path, Status* status, platform::Access access) {
  StatusScope scope(status);
  file.isOpen = false;
  // The whole path is kept: cutting it to 79 characters could name another file.
  file.file.path = path;
  if (Failed()) return false;
  platform::Handle handle = platform::kNoHandle;
  LastIoResult() = platform::DosOpen(path, &handle, access);
  if (LastIoResult() != 0) {
    if (status != nullptr) *status = Status::Fault(FaultKind::Open, LastIoResult(), path.Str());
    return false;
  }

  file.file.handle = handle;
  file.file.mode = access == platform::Access::ReadOnly ? FileModeReadOnly : FileModeReadWrite;
  file.updateDepth = 0;
  file.headerLocked = false;
  file.resynced = false;
  file.cache = RecordCache{};
  file.isOpen = true;
  // Reads of a local file copy from a shared mapping: no system call per record.
  // Elsewhere the host refuses and reads go through the handle.
  platform::DosMapForReading(handle);

  // The geometry drives every position the engine computes, so a file whose
  // header cannot be right is refused before anything is read past it.
  int32_t size = FileSizeOrHalt(file.file);
  std::string fault;
  if (size < kFileHeaderSize) {
    fault = GeometryFault(size, 0, 0, 0);
  } else if (ReadAt(file.file, file.header.bytes.data(), 0, kFileHeaderSize)) {
    // A header that could not be read is that failure's report alone, never
    // also a damage report about the zeros left in its place.
    file.recordSize = file.header.RecordSize();
    file.firstRecordOffset = file.header.FirstRecordOffset();
    fault = GeometryFault(size, file.recordSize, file.firstRecordOffset, 0);
  }
  if (!fault.empty() || Failed()) {
    platform::DosClose(handle);
    // The path stays so the report can name the file.
    MarkDataFileClosed(file);
    if (!fault.empty()) ReportDamage(file.file, fault);
    return false;
  }
  return true;
}

void CloseDataFile(DataFile& file) {
  if (!file.isOpen) return;
  if (file.updateDepth > 0) {
    // Whatever the nesting, closing ends the bracket: flush, release, unlock.
    file.updateDepth = 1;
    EndUpdate(file);
  }
  ReleaseHeaderLock(file);
  platform::DosClose(file.file.handle);
  file.isOpen = false;
  file.file.mode = FileModeClosed;
  file.file.handle = platform::kNoHandle;
}

bool ReadAt(SharedFile& file, void* buffer, int32_t position, uint16_t count, Status* status) {
  StatusScope scope(status);
  // What a failed read leaves: links of 0 end every walk that reads on.
  auto failed = [&] {
    std::memset(buffer, 0, count);
    return false;
  };
  if (Failed()) return failed();
  if (file.mode == FileModeClosed) {
    LastIoResult() = kFileNotOpen;
    ReportFileError(file, FaultKind::Read, kFileNotOpen);
    return failed();
  }
  LastIoResult() = 0;
  int retries = 0;
  bool firstAttempt = true;
  for (;;) {
    LastIoResult() = ReadOnce(file, buffer, position, count);
    bool resyncedNow = false;
    if (LastIoResult() == kShortRead && firstAttempt) {
      // Another process may have extended the file since this handle learned its
      // size; one re-sync and one immediate repeat.
      ResyncFileSize(file);
      if (Failed()) return failed();
      resyncedNow = true;
    }
    firstAttempt = false;
    if (IsLockConflict(LastIoResult())) {
      platform::WaitTicks(kRetryWaitTicks);
      ++retries;
    }
    if (resyncedNow) continue;
    if (IsLockConflict(LastIoResult()) && retries <= kTransferRetries) continue;
    break;
  }
  if (LastIoResult() != 0) {
    ReportFileError(file, FaultKind::Read, LastIoResult());
    return failed();
  }
  return true;
}

bool WriteAt(SharedFile& file, const void* buffer, int32_t position, uint16_t count,
             Status* status) {
  StatusScope scope(status);
  // Nothing is written after a failure: the operation's earlier reads failed.
  if (Failed()) return false;
  if (file.mode == FileModeClosed) {
    LastIoResult() = kFileNotOpen;
    ReportFileError(file, FaultKind::Write, kFileNotOpen);
    return false;
  }
  if (file.mode == FileModeReadOnly) {
    // A reader's mistake, refused before the host could be asked.
    LastIoResult() = platform::DosAccessDenied;
    ReportFileError(file, FaultKind::Write, platform::DosAccessDenied);
    return false;
  }
  LastIoResult() = 0;
  int retries = 0;
  for (;;) {
    LastIoResult() = WriteOnce(file, buffer, position, count);
    if (IsLockConflict(LastIoResult())) {
      platform::WaitTicks(kRetryWaitTicks);
      ++retries;
      if (retries <= kTransferRetries) continue;
    }
    break;
  }
  if (LastIoResult() != 0) {
    ReportFileError(file, FaultKind::Write, LastIoResult());
    return false;
  }
  return true;
}

uint16_t LockRange(bool unlock, platform::Handle handle, uint32_t offset, uint32_t length) {
  if (!MultinodeLocking()) return 0;
  if (Engine().DosVersion.Value() < kLockingDosVersion) {
    Fail(Status::Fault(FaultKind::DosVersion, 0, {}));
    return platform::DosInvalidFunction;
  }
  int attempts = 0;
  uint16_t result = 0;
  do {
    result = platform::DosLock(handle, unlock, offset, length);
    if (result != 0) {
      ReportShareError(result);
      // Sharing is missing or broken: no point in waiting.
      if (Failed()) return result;
      platform::WaitTicks(kRetryWaitTicks);
      ++attempts;
    }
  } while (result != 0 && attempts <= kLockRetries);
  return result;
}

void CommitFile(DataFile& file) {
  if (Engine().DosVersion.Value() >= kLockingDosVersion) {
    platform::DosCommit(file.file.handle);
    return;
  }
  // Before DOS 3.30, closing a duplicate handle has the same effect.
  platform::Handle duplicate = platform::kNoHandle;
  if (platform::DosDuplicate(file.file.handle, &duplicate) == 0) platform::DosClose(duplicate);
}

void ResyncFileSize(SharedFile& file) {
  int32_t knownSize = FileSizeOrHalt(file);
  if (Failed()) return;
  // A reader cannot write the tail back, and needs not: a host handle always
  // sees the whole file, so the size query above has taught it the new size.
  if (file.mode == FileModeReadOnly) return;
  SharedFile second;
  second.path = file.path;
  second.mode = FileModeReadWrite;
  LastIoResult() = platform::DosOpen(file.path, &second.handle);
  if (LastIoResult() == 0) {
    int32_t fullSize = 0;
    uint16_t sizeCode = platform::DosFileSize(second.handle, &fullSize);
    if (sizeCode != 0) {
      // The second handle is closed before the failure ends the program.
      platform::DosClose(second.handle);
      second.handle = platform::kNoHandle;
      FatalIoError(sizeCode);
      return;
    }
    if (fullSize > knownSize) {
      // Writing the appended tail back through the first handle teaches it the
      // new size; the bytes are the same, so the content does not change.
      int32_t tail = fullSize - knownSize;
      std::vector<uint8_t> buffer(static_cast<size_t>(std::min(tail, kMaxTransfer)));
      for (int32_t done = 0; done < tail;) {
        uint16_t piece = static_cast<uint16_t>(std::min(tail - done, kMaxTransfer));
        if (!ReadAt(second, buffer.data(), knownSize + done, piece)) break;
        if (!WriteAt(file, buffer.data(), knownSize + done, piece)) break;
        done += piece;
      }
    }
  }
  if (Failed()) {
    // Only a reporter that returned leads here; the second handle is not kept.
    if (second.handle != platform::kNoHandle) platform::DosClose(second.handle);
    return;
  }
  if (LastIoResult() == 0) {
    uint16_t code = platform::DosClose(second.handle);
    if (code != 0) FatalIoError(code, file.path.Str());
  }
}

void EnsureResynced(DataFile& file) {
  if (file.updateDepth == 0 || !file.resynced) ResyncFileSize(file.file);
  file.resynced = true;
}

void ReportFileError(const SharedFile& file, FaultKind kind, uint16_t code) {
  Status fault = Status::Fault(kind, code, file.path.Str());
  if (kind == FaultKind::Read || kind == FaultKind::Write) {
    Fail(fault);
  } else {
    Report(fault);
  }
}

void ReportShareError(uint16_t code) {
  switch (code) {
    case platform::DosInvalidFunction:
    case platform::DosInvalidHandle:
    case platform::DosSharingBufferExceeded:
      Fail(Status::Fault(FaultKind::Share, code, {}));
      return;
    default:
      return;
  }
}

void IoErrorExitReport() {
  uint16_t code = LastIoResult();
  if (code == 0) return;
  Say("I/O Error Code = ");
  WriteDecimal(code);
  platform::WriteLine();
  if (code == platform::DosTooManyOpenFiles) {
    SayLine("This error may be due to lack of file handles. Increase the FILES= statement");
    SayLine("in your CONFIG.SYS file, reboot your system and try again.");
    platform::WriteLine();
  }
  if (code == kShortRead) {
    SayLine("This error usually indicates that a data file is corrupt. If the error occured");
    SayLine("on a message subboard or file area, use the CONFIG program to repair the area.");
    SayLine("If it occured on the User or Alias file, run User/Balance. If you cannot");
    SayLine("resolve the problem, try restoring the affected files from your last backup.");
    platform::WriteLine();
  }
  platform::WaitTicks(kReportWaitTicks);
}

void FatalIoError(uint16_t code, const std::string& file) {
  // Kept so the exit report names the error the program ends with.
  LastIoResult() = code;
  Fail(Status::Fault(FaultKind::FatalIo, code, file));
}

void ReportDamage(const SharedFile& file, const std::string& fault, RecordNumber record) {
  // The exit report then gives its advice for a corrupt file.
  LastIoResult() = kShortRead;
  Fail(Status::Fault(FaultKind::Damage, 0, file.path.Str(), record, fault));
}

}  // namespace datafile
