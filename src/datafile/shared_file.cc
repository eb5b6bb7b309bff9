// Shared data files: opening and closing, positioned transfers with their retry
// and re-sync rules, the header-range lock, commit, and every message and exit of
// the engine (the fatal reports, handed to the reporter of the file's engine).
#include "datafile/shared_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "platform/dos.h"
#include "platform/timing.h"

namespace datafile {

namespace {

// Ticks waited between attempts while another process holds a lock (about half
// a second).
constexpr int16_t kRetryWaitTicks = 9;
// A conflicting transfer is retried until this many waits have passed: 121 attempts.
constexpr int kTransferRetries = 120;
// A lock is retried until this many waits have passed: 46 attempts.
constexpr int kLockRetries = 45;
// Byte-range locks need file sharing, which DOS has from 3.30 on.
constexpr int kLockingDosVersion = 330;

bool IsLockConflict(uint16_t code) {
  return code == platform::DosAccessDenied || code == platform::DosLockViolation;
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
  uint16_t code =
      platform::DosReadAt(HostOf(file), file.handle, buffer, position, count, &done, !unchecked);
  if (code != 0) return code;
  return done < count ? kShortRead : 0;
}

// Under this process's own header lock no other node holds a lock on the file
// (they lock only the header, and only inside an update), so the write needs no
// check of its own.
uint16_t WriteOnce(SharedFile& file, const void* buffer, int32_t position, uint16_t count) {
  uint16_t done = 0;
  bool checked = file.uncheckedAll == 0;
  uint16_t code =
      platform::DosWriteAt(HostOf(file), file.handle, buffer, position, count, &done, checked);
  if (code != 0) return code;
  if (done < count) return kShortWrite;
  file.knownSize = std::max(file.knownSize, position + static_cast<int32_t>(count));
  return 0;
}

}  // namespace

Status FileSizeOf(EngineState& engine, platform::Handle handle, int32_t& size) {
  size = 0;
  if (Failed(engine)) return engine.Failure;
  uint16_t code = platform::DosFileSize(*engine.Host, handle, &size);
  if (code != 0) {
    size = 0;
    FatalIoError(engine, code);
  }
  return engine.Failure;
}

Status FileSizeOf(SharedFile& file, int32_t& size) {
  Status status = FileSizeOf(EngineOf(file), file.handle, size);
  if (status.IsOk()) file.knownSize = size;
  return status;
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
  if (!file.isOpen || file.updateDepth > 0 || Failed(file)) return;
  if (shared.uncheckedRecords > 0) {
    // Inside a probe of the whole step (X-Ref's): its finding holds here too.
    lockSeen_ = shared.probeSawLock;
    return;
  }
  // The whole file first: usually nothing at all is locked.
  bool held = true;
  uint16_t code = platform::DosForeignLockHeld(HostOf(shared), shared.handle, 0, kProbeEnd, &held);
  lockSeen_ = code != 0 || held;
  if (code == 0 && held) {
    code = platform::DosForeignLockHeld(HostOf(shared), shared.handle, kProbedFrom,
                                        kProbeEnd - kProbedFrom, &held);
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
  return platform::DosViewMapping(HostOf(shared), shared.handle);
}

bool ForeignUpdateInProgress(const SharedFile& file) {
  if (!EngineOf(file).MultinodeLocking || file.mode == FileModeClosed) return false;
  bool held = true;
  platform::DosForeignLockHeld(HostOf(file), file.handle, 0, kFileHeaderSize, &held);
  return held;
}

ForeignUpdateRetry::ForeignUpdateRetry(SharedFile& file, const ReadProbe& probe)
    : file_(file), waitsLeft_(kLockRetries), lockSeen_(probe.LockSeen()) {}

bool ForeignUpdateRetry::Again(bool fault) {
  if (ForeignUpdateInProgress(file_)) {
    while (waitsLeft_ > 0) {
      platform::WaitTicks(HostOf(file_), EngineOf(file_).WaitMethod, kRetryWaitTicks);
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

void InitDataFileEngine(EngineState& engine) {
  const uint8_t waitMethod = engine.WaitMethod;
  engine = EngineState(*engine.Host, *engine.Output);
  engine.WaitMethod = waitMethod;
  engine.DosVersion = platform::GetDosVersion(*engine.Host);
}

void MarkDataFileClosed(EngineState& engine, DataFile& file) {
  file.file.engine = &engine;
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
  file.cacheDepth = 0;
  file.headerLocked = false;
}

bool RequireOpen(DataFile& file) {
  // A slot no engine made ready has nowhere to report to.
  if (file.file.engine == nullptr) return false;
  if (Failed(file)) return false;
  if (file.isOpen) return true;
  EngineOf(file).LastIoResult = kFileNotOpen;
  ReportFileError(file.file, FaultKind::Read, kFileNotOpen);
  return false;
}

Status OpenDataFile(EngineState& engine, DataFile& file, const Text& path,
                    platform::Access access) {
  file.file.engine = &engine;
  file.isOpen = false;
  // The whole path is kept: cutting it to 79 characters could name another file.
  file.file.path = path;
  if (Failed(engine)) return engine.Failure;
  platform::Handle handle = platform::kNoHandle;
  // Kept also for the exit report, which names the last DOS code.
  engine.LastIoResult = platform::DosOpen(*engine.Host, path, &handle, access);
  if (engine.LastIoResult != 0) {
    return Status::Fault(FaultKind::Open, engine.LastIoResult, path.Str());
  }

  file.file.handle = handle;
  file.file.mode = access == platform::Access::ReadOnly ? FileModeReadOnly : FileModeReadWrite;
  file.updateDepth = 0;
  file.headerLocked = false;
  file.resynced = false;
  file.cache = RecordCache{};
  file.cacheDepth = 0;
  file.isOpen = true;
  // Reads of a local file copy from a shared mapping: no system call per record.
  // Elsewhere the host refuses and reads go through the handle.
  platform::DosMapForReading(*engine.Host, handle);

  // The geometry drives every position the engine computes, so a file whose
  // header cannot be right is refused before anything is read past it.
  int32_t size = 0;
  Status status = FileSizeOf(file.file, size);
  std::string fault;
  if (!status.IsOk()) {
    // The size query's report stands alone.
  } else if (size < kFileHeaderSize) {
    fault = GeometryFault(size, 0, 0, 0);
  } else if (ReadAt(file.file, file.header.bytes.data(), 0, kFileHeaderSize).IsOk()) {
    // A header that could not be read is that failure's report alone, never
    // also a damage report about the zeros left in its place.
    file.recordSize = file.header.RecordSize();
    file.firstRecordOffset = file.header.FirstRecordOffset();
    fault = GeometryFault(size, file.recordSize, file.firstRecordOffset, 0);
  }
  if (!fault.empty() || Failed(engine)) {
    platform::DosClose(*engine.Host, handle);
    // The path stays so the report can name the file.
    MarkDataFileClosed(engine, file);
    if (!fault.empty()) ReportDamage(file.file, fault);
    return engine.Failure;
  }
  return Status::Ok();
}

void CloseDataFile(DataFile& file) {
  if (!file.isOpen) return;
  if (file.updateDepth > 0) {
    // Whatever the nesting, closing ends the bracket: flush, release, unlock.
    file.updateDepth = 1;
    // What goes wrong here has been reported; the file is closed all the same.
    static_cast<void>(EndUpdate(file));
  }
  static_cast<void>(ReleaseHeaderLock(file));
  platform::DosClose(HostOf(file.file), file.file.handle);
  file.isOpen = false;
  file.file.mode = FileModeClosed;
  file.file.handle = platform::kNoHandle;
}

Status ReadAt(SharedFile& file, void* buffer, int32_t position, uint16_t count) {
  EngineState& engine = EngineOf(file);
  // What a failed read leaves: links of 0 end every walk that reads on.
  auto failed = [&] {
    std::memset(buffer, 0, count);
    return engine.Failure;
  };
  if (Failed(engine)) return failed();
  if (file.mode == FileModeClosed) {
    engine.LastIoResult = kFileNotOpen;
    ReportFileError(file, FaultKind::Read, kFileNotOpen);
    return failed();
  }
  engine.LastIoResult = 0;
  int retries = 0;
  bool firstAttempt = true;
  for (;;) {
    engine.LastIoResult = ReadOnce(file, buffer, position, count);
    bool resyncedNow = false;
    if (engine.LastIoResult == kShortRead && firstAttempt) {
      // Another process may have extended the file since this handle learned its
      // size; one re-sync and one immediate repeat.
      if (!ResyncFileSize(file).IsOk()) return failed();
      resyncedNow = true;
    }
    firstAttempt = false;
    if (IsLockConflict(engine.LastIoResult)) {
      platform::WaitTicks(*engine.Host, engine.WaitMethod, kRetryWaitTicks);
      ++retries;
    }
    if (resyncedNow) continue;
    if (IsLockConflict(engine.LastIoResult) && retries <= kTransferRetries) continue;
    break;
  }
  if (engine.LastIoResult != 0) {
    ReportFileError(file, FaultKind::Read, engine.LastIoResult);
    return failed();
  }
  return Status::Ok();
}

Status WriteAt(SharedFile& file, const void* buffer, int32_t position, uint16_t count) {
  EngineState& engine = EngineOf(file);
  // Nothing is written after a failure: the operation's earlier reads failed.
  if (Failed(engine)) return engine.Failure;
  if (file.mode == FileModeClosed) {
    engine.LastIoResult = kFileNotOpen;
    ReportFileError(file, FaultKind::Write, kFileNotOpen);
    return engine.Failure;
  }
  if (file.mode == FileModeReadOnly) {
    // A reader's mistake, refused before the host could be asked.
    engine.LastIoResult = platform::DosAccessDenied;
    ReportFileError(file, FaultKind::Write, platform::DosAccessDenied);
    return engine.Failure;
  }
  engine.LastIoResult = 0;
  int retries = 0;
  for (;;) {
    engine.LastIoResult = WriteOnce(file, buffer, position, count);
    if (IsLockConflict(engine.LastIoResult)) {
      platform::WaitTicks(*engine.Host, engine.WaitMethod, kRetryWaitTicks);
      ++retries;
      if (retries <= kTransferRetries) continue;
    }
    break;
  }
  if (engine.LastIoResult != 0) {
    ReportFileError(file, FaultKind::Write, engine.LastIoResult);
    return engine.Failure;
  }
  return Status::Ok();
}

uint16_t LockRange(EngineState& engine, bool unlock, platform::Handle handle, uint32_t offset,
                   uint32_t length) {
  if (!engine.MultinodeLocking) return 0;
  if (engine.DosVersion.Value() < kLockingDosVersion) {
    Fail(engine, Status::Fault(FaultKind::DosVersion, 0, {}));
    return platform::DosInvalidFunction;
  }
  int attempts = 0;
  uint16_t result = 0;
  do {
    result = platform::DosLock(*engine.Host, handle, unlock, offset, length);
    if (result != 0) {
      ReportShareError(engine, result);
      // Sharing is missing or broken: no point in waiting.
      if (Failed(engine)) return result;
      platform::WaitTicks(*engine.Host, engine.WaitMethod, kRetryWaitTicks);
      ++attempts;
    }
  } while (result != 0 && attempts <= kLockRetries);
  return result;
}

void CommitFile(DataFile& file) {
  platform::Env& host = HostOf(file.file);
  if (EngineOf(file).DosVersion.Value() >= kLockingDosVersion) {
    platform::DosCommit(host, file.file.handle);
    return;
  }
  // Before DOS 3.30, closing a duplicate handle has the same effect.
  platform::Handle duplicate = platform::kNoHandle;
  if (platform::DosDuplicate(host, file.file.handle, &duplicate) == 0) {
    platform::DosClose(host, duplicate);
  }
}

Status ResyncFileSize(SharedFile& file) {
  EngineState& engine = EngineOf(file);
  platform::Env& host = *engine.Host;
  int32_t knownSize = 0;
  if (Status status = FileSizeOf(file, knownSize); !status.IsOk()) return status;
  // A reader cannot write the tail back, and needs not: a host handle always
  // sees the whole file, so the size query above has taught it the new size.
  if (file.mode == FileModeReadOnly) return Status::Ok();
  SharedFile second;
  second.engine = &engine;
  second.path = file.path;
  second.mode = FileModeReadWrite;
  engine.LastIoResult = platform::DosOpen(host, file.path, &second.handle);
  if (engine.LastIoResult == 0) {
    int32_t fullSize = 0;
    uint16_t sizeCode = platform::DosFileSize(host, second.handle, &fullSize);
    if (sizeCode != 0) {
      // The second handle is closed before the failure ends the program.
      platform::DosClose(host, second.handle);
      second.handle = platform::kNoHandle;
      FatalIoError(engine, sizeCode);
      return engine.Failure;
    }
    if (fullSize > knownSize) {
      // Writing the appended tail back through the first handle teaches it the
      // new size; the bytes are the same, so the content does not change.
      int32_t tail = fullSize - knownSize;
      std::vector<uint8_t> buffer(static_cast<size_t>(std::min(tail, kMaxTransfer)));
      for (int32_t done = 0; done < tail;) {
        uint16_t piece = static_cast<uint16_t>(std::min(tail - done, kMaxTransfer));
        if (!ReadAt(second, buffer.data(), knownSize + done, piece).IsOk()) break;
        if (!WriteAt(file, buffer.data(), knownSize + done, piece).IsOk()) break;
        done += piece;
      }
    }
  }
  if (Failed(engine)) {
    // Only a reporter that returned leads here; the second handle is not kept.
    if (second.handle != platform::kNoHandle) platform::DosClose(host, second.handle);
    return engine.Failure;
  }
  if (engine.LastIoResult == 0) {
    uint16_t code = platform::DosClose(host, second.handle);
    if (code != 0) FatalIoError(engine, code, file.path.Str());
  }
  return engine.Failure;
}

Status EnsureResynced(DataFile& file) {
  Status status;
  if (file.updateDepth == 0 || !file.resynced) status = ResyncFileSize(file.file);
  file.resynced = true;
  return status;
}

void ReportFileError(const SharedFile& file, FaultKind kind, uint16_t code) {
  Status fault = Status::Fault(kind, code, file.path.Str());
  if (kind == FaultKind::Read || kind == FaultKind::Write) {
    Fail(EngineOf(file), fault);
  } else {
    Report(EngineOf(file), fault);
  }
}

void ReportShareError(EngineState& engine, uint16_t code) {
  switch (code) {
    case platform::DosInvalidFunction:
    case platform::DosInvalidHandle:
    case platform::DosSharingBufferExceeded:
      Fail(engine, Status::Fault(FaultKind::Share, code, {}));
      return;
    default:
      return;
  }
}

void FatalIoError(EngineState& engine, uint16_t code, const std::string& file) {
  // Kept so the exit report names the error the program ends with.
  engine.LastIoResult = code;
  Fail(engine, Status::Fault(FaultKind::FatalIo, code, file));
}

void ReportDamage(const SharedFile& file, const std::string& fault, RecordNumber record) {
  // The exit report then gives its advice for a corrupt file.
  EngineOf(file).LastIoResult = kShortRead;
  Fail(EngineOf(file), Status::Fault(FaultKind::Damage, 0, file.path.Str(), record, fault));
}

}  // namespace datafile
