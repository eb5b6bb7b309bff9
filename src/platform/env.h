// Env: the one narrow interface between Tarnwick and the host system for files,
// byte-range locks, variables, the printer, the clock, the DOS version and the
// memory budget. The engine and
// everything above it reach the host only through the DOS-shaped calls of dos.h,
// which forward to the Env they are given: nothing chooses one process-wide. PosixEnv is the real
// one; tests wrap it (EnvWrapper) to count transfers, inject failures or replace the clock.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace platform {

// A host file descriptor. Data files never get descriptors 0 to 2.
using Handle = int32_t;
constexpr Handle kNoHandle = -1;

// DOS error codes as the callers test them. 0 is success.
enum DosError : uint16_t {
  DosOk = 0,
  DosInvalidFunction = 1,  // also: file sharing not loaded (lock calls)
  DosFileNotFound = 2,
  DosPathNotFound = 3,
  DosTooManyOpenFiles = 4,
  DosAccessDenied = 5,
  DosInvalidHandle = 6,
  DosLockViolation = 33,
  DosSharingBufferExceeded = 36,
  DosDiskFull = 39,    // reported as a short write by callers; kept for completeness
  DosFileExists = 80,  // create-new (5Bh) or make-folder on a name that exists
};

// How a file is opened. A read-only handle can take only shared byte-range
// locks (Env::Lock), so a reader never needs write access to a file.
enum class Access : uint8_t { ReadWrite, ReadOnly };

struct DosVersion {
  uint8_t major = 6;
  uint8_t minor = 22;  // hundredths: 3.30 is {3, 30}
  // Comparable as major * 100 + minor.
  int Value() const { return major * 100 + minor; }
};

// Device and inode of an open file or a path, to tell whether two names are the
// same file whatever the spelling.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool valid = false;
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
  }
};

// Who may do what with a file: its permission bits and owner, as the host keeps
// them. A backup gives its copies those of the files they copy.
struct FileAccess {
  uint32_t mode = 0;  // permission bits (0777 at most)
  uint32_t owner = 0, group = 0;
  bool valid = false;
};

// Time of day as DOS function 2Ch gives it.
struct DosTime {
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Calendar date as DOS functions 2Ah/2Bh take it.
struct DosDate {
  uint16_t year = 1980;
  uint8_t month = 1, day = 1;
};

// A file's read mapping as a walk may use it in place: the first size bytes of
// the file at base, and the mark the bus-error guard sets when the file was cut
// shorter under it (everything read in place since is then suspect). base is
// nullptr when the handle has no mapping.
struct MappedView {
  const uint8_t* base = nullptr;
  int64_t size = 0;
  const volatile std::sig_atomic_t* faulted = nullptr;
  bool Covers(int64_t position, int64_t count) const {
    return base != nullptr && position >= 0 && position + count <= size;
  }
  bool Torn() const { return faulted != nullptr && *faulted != 0; }
};

class Env {
 public:
  virtual ~Env() = default;

  // ---- Files. Every path is a DOS path: backslashes, an optional drive prefix
  // (mapped through TARNWICK_DRIVE_<letter>), names matched case-blind on the host
  // when they exist. Every call returns 0 or a DOS error code.

  // Opens an existing file, deny-none sharing, for reading and writing or for
  // reading only. A refused open gives DosAccessDenied whatever the cause
  // (permissions, a read-only mount).
  virtual uint16_t Open(const std::string& dosPath, Access access, Handle* handle) = 0;
  // Creates (or truncates) a file and opens it for reading and writing.
  virtual uint16_t Create(const std::string& dosPath, Handle* handle) = 0;
  // Read/write at the current position. *done receives the real count, which may be
  // short. Fails with DosLockViolation when the range overlaps a range that another
  // open file description (another process) holds locked: DOS locks are mandatory.
  // A read meets only exclusive locks: a reader's shared lock keeps out writers,
  // not other readers.
  virtual uint16_t Read(Handle handle, void* buffer, uint16_t count, uint16_t* done) = 0;
  virtual uint16_t Write(Handle handle, const void* buffer, uint16_t count, uint16_t* done) = 0;
  // Moves the current position to an absolute byte offset.
  virtual uint16_t Seek(Handle handle, int32_t position) = 0;
  // Size of the file as this handle sees it.
  virtual uint16_t FileSize(Handle handle, int32_t* size) = 0;
  virtual uint16_t Close(Handle handle) = 0;
  virtual uint16_t Duplicate(Handle handle, Handle* duplicate) = 0;
  // Writes the file's buffers and directory entry to disk (fsync).
  virtual uint16_t Commit(Handle handle) = 0;
  // Byte-range lock or unlock; open-file-description locks, so they conflict with
  // other processes' fcntl locks and survive closing another descriptor of the
  // same file. Exclusive on a handle opened for writing, shared on a read-only
  // one: a shared lock still excludes every exclusive one (a node's update) and
  // waits for it, but not other readers. A conflicting range gives
  // DosLockViolation.
  virtual uint16_t Lock(Handle handle, bool unlock, uint32_t offset, uint32_t length) = 0;
  // Looks for an ordinary file (no directory); its size on success.
  virtual uint16_t FindFirst(const std::string& dosPath, int32_t* size) = 0;
  virtual uint16_t Delete(const std::string& dosPath) = 0;
  virtual FileIdentity IdentityOf(Handle handle) = 0;
  virtual FileIdentity IdentityOfPath(const std::string& dosPath) = 0;
  // Creates a file that must not exist yet (DOS 5Bh): DosFileExists when it does,
  // so nothing is ever overwritten. Opened for reading and writing.
  virtual uint16_t CreateNew(const std::string& dosPath, Handle* handle) = 0;
  // Creates a folder that must not exist yet: DosFileExists when the name is
  // taken. Only this user may enter it (what it will hold may be user data).
  virtual uint16_t MakeFolder(const std::string& dosPath) = 0;
  // The permission bits and owner of an open file.
  virtual uint16_t AccessOf(Handle handle, FileAccess* access) = 0;
  // Gives an open file access's permission bits, and its owner and group where
  // this process may (*ownerKept false where it may not; that is no error).
  virtual uint16_t SetAccess(Handle handle, const FileAccess& access, bool* ownerKept) = 0;
  // Renames a file or folder to a name that must not exist yet (DosFileExists
  // when it does, never replacing anything), durably: the folder renamed is
  // committed first, and the folder that receives the new name after.
  virtual uint16_t RenameNew(const std::string& fromDosPath, const std::string& toDosPath) = 0;

  // ---- Process environment. Empty when the variable is not set.
  virtual std::string GetVariable(const std::string& name) = 0;

  // ---- Printer LPT1: TARNWICK_LPT1 names a file or device (appended to), or
  // "|command" that receives the bytes on its standard input; default /dev/lp0.
  // Opened on first use; a failed open or write returns a DOS error code.
  virtual uint16_t PrinterWrite(const void* bytes, uint32_t count) = 0;

  // ---- Clock.
  // BIOS timer: ticks since midnight at 18.2 per second; *midnight is set when the
  // day rolled over since the previous call that passed a flag (the BIOS roll-over
  // flag, cleared by reading it). With nullptr the flag is left alone, as a read of
  // the tick counter in the BIOS data area would.
  virtual uint32_t BiosTicks(bool* midnight) = 0;
  virtual DosTime GetTime() = 0;
  virtual DosDate GetDate() = 0;
  // Never changes the host's clock; the real Env only records the request.
  virtual void SetDate(const DosDate& date) = 0;
  // Lets another runnable task go first; the waits (timing.h) sleep between
  // their readings themselves.
  virtual void ReleaseSlice() = 0;
  virtual void SleepMilliseconds(uint32_t ms) = 0;
  // Monotonic milliseconds, for console refresh pacing.
  virtual uint64_t MonotonicMilliseconds() = 0;

  // ---- DOS facts. The host reports DOS 6.22 and a machine with its conventional
  // memory free; tests wrap the Env to report others.
  virtual DosVersion GetVersion() = 0;
  // Heap figures that size the record cache: the largest block the heap can
  // still provide, and the total free heap.
  virtual uint32_t MaxAvail() = 0;
  virtual uint32_t MemAvail() = 0;
  // ---- Positioned transfers, lock probes and read mappings of data files.
  // Reads count bytes at byte position without using or moving the current
  // position; *done receives the real count, short at the end of the file. With
  // checkLocks the range [position, position + count) is first checked against
  // other processes' locks (one lock query): an overlap gives DosLockViolation and
  // nothing is transferred. Without it the caller must have probed the range
  // (ForeignLockHeld) since it last changed hands, or must not need DOS's
  // mandatory locking. A negative position gives DosInvalidFunction.
  virtual uint16_t PositionedRead(Handle handle, void* buffer, int32_t position, uint16_t count,
                                  uint16_t* done, bool checkLocks) = 0;
  // Reads count bytes at position into buffer in one call, in pieces on
  // several threads where the host can, with no lock check: for a copy of a
  // whole file taken under its header lock. *done receives the bytes read from
  // position on without a gap, short at the end of the file. DosInvalidFunction
  // where the host offers no such read (the caller then reads in transfers).
  virtual uint16_t BulkRead(Handle handle, void* buffer, int64_t position, int64_t count,
                            int64_t* done) = 0;
  // The same for writing. A full disk is a short write (*done < count), not an error.
  virtual uint16_t PositionedWrite(Handle handle, const void* buffer, int32_t position,
                                   uint16_t count, uint16_t* done, bool checkLocks) = 0;
  // Does any other process hold an exclusive lock (one that keeps readers out, as
  // an update's does) on any byte of [offset, offset + length)?
  // One lock query in the usual case; this process's own locks through other
  // handles do not count. On an error *held is true, so a caller that goes by
  // *held alone falls back to checked transfers. An empty range holds nothing.
  virtual uint16_t ForeignLockHeld(Handle handle, uint32_t offset, uint32_t length, bool* held) = 0;
  // Lets PositionedRead on this handle copy from a shared read-only mapping of the
  // file instead of asking the host for every transfer. Only for ordinary local
  // files; otherwise (or when the host refuses) an error code and reads go on
  // through the handle as before. Closing the handle ends the mapping.
  virtual uint16_t MapForReading(Handle handle) = 0;
  // The mapping of handle for reads in place, without a system call: valid until
  // the next transfer, size query or close of the handle (any of which may
  // renew the mapping). A walk that reads in place must have checked the range
  // for other processes' locks as for unchecked reads, and must throw away what
  // it read when the view is Torn() afterwards.
  virtual MappedView ViewMapping(Handle handle) = 0;
  // Lets the pages of handle's read mapping in [offset, offset + length) leave
  // this process's memory: the host keeps them in its cache, and a later read
  // through the mapping brings them back. A copy of a whole file read through
  // the mapping drops what it has copied as it goes, so that the file is not
  // held twice. Nothing to do where there is no mapping.
  virtual void DropMappedPages(Handle handle, int64_t offset, int64_t length) = 0;
  // ---- Logs and scratch folders.
  // Opens a file for writing at its end, creating it when missing; every write
  // lands after what is there (O_APPEND), so nothing is ever truncated.
  virtual uint16_t OpenAppend(const std::string& dosPath, Handle* handle) = 0;
  // Removes an empty folder.
  virtual uint16_t RemoveFolder(const std::string& dosPath) = 0;
};

// Forwards everything to another Env (positioned transfers by way of the classic
// calls, see there); tests override what they need.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* Target() const { return target_; }

  uint16_t Open(const std::string& p, Access a, Handle* h) override {
    return target_->Open(p, a, h);
  }
  uint16_t Create(const std::string& p, Handle* h) override { return target_->Create(p, h); }
  uint16_t Read(Handle h, void* b, uint16_t c, uint16_t* d) override {
    return target_->Read(h, b, c, d);
  }
  uint16_t Write(Handle h, const void* b, uint16_t c, uint16_t* d) override {
    return target_->Write(h, b, c, d);
  }
  uint16_t Seek(Handle h, int32_t p) override { return target_->Seek(h, p); }
  uint16_t FileSize(Handle h, int32_t* s) override { return target_->FileSize(h, s); }
  uint16_t Close(Handle h) override { return target_->Close(h); }
  uint16_t Duplicate(Handle h, Handle* d) override { return target_->Duplicate(h, d); }
  uint16_t Commit(Handle h) override { return target_->Commit(h); }
  uint16_t Lock(Handle h, bool u, uint32_t o, uint32_t l) override {
    return target_->Lock(h, u, o, l);
  }
  uint16_t FindFirst(const std::string& p, int32_t* s) override { return target_->FindFirst(p, s); }
  uint16_t Delete(const std::string& p) override { return target_->Delete(p); }
  FileIdentity IdentityOf(Handle h) override { return target_->IdentityOf(h); }
  FileIdentity IdentityOfPath(const std::string& p) override { return target_->IdentityOfPath(p); }
  uint16_t CreateNew(const std::string& p, Handle* h) override { return target_->CreateNew(p, h); }
  uint16_t MakeFolder(const std::string& p) override { return target_->MakeFolder(p); }
  uint16_t AccessOf(Handle h, FileAccess* a) override { return target_->AccessOf(h, a); }
  uint16_t SetAccess(Handle h, const FileAccess& a, bool* k) override {
    return target_->SetAccess(h, a, k);
  }
  uint16_t RenameNew(const std::string& f, const std::string& t) override {
    return target_->RenameNew(f, t);
  }
  std::string GetVariable(const std::string& n) override { return target_->GetVariable(n); }
  uint16_t PrinterWrite(const void* b, uint32_t c) override { return target_->PrinterWrite(b, c); }
  uint32_t BiosTicks(bool* m) override { return target_->BiosTicks(m); }
  DosTime GetTime() override { return target_->GetTime(); }
  DosDate GetDate() override { return target_->GetDate(); }
  void SetDate(const DosDate& d) override { target_->SetDate(d); }
  void ReleaseSlice() override { target_->ReleaseSlice(); }
  void SleepMilliseconds(uint32_t ms) override { target_->SleepMilliseconds(ms); }
  uint64_t MonotonicMilliseconds() override { return target_->MonotonicMilliseconds(); }
  DosVersion GetVersion() override { return target_->GetVersion(); }
  uint32_t MaxAvail() override { return target_->MaxAvail(); }
  uint32_t MemAvail() override { return target_->MemAvail(); }
  // A wrapper sees a positioned transfer as a seek and a classic transfer through
  // its own Seek and Read or Write (which always check locks), so a wrapper that
  // watches or fails the classic calls sees every transfer. One that overrides
  // these sends them to Target() itself.
  uint16_t PositionedRead(Handle h, void* b, int32_t p, uint16_t c, uint16_t* d, bool) override {
    *d = 0;
    if (p < 0) return DosInvalidFunction;
    if (uint16_t error = Seek(h, p)) return error;
    return Read(h, b, c, d);
  }
  // None: a wrapper sees every read as a transfer through its own calls.
  uint16_t BulkRead(Handle, void*, int64_t, int64_t, int64_t* d) override {
    *d = 0;
    return DosInvalidFunction;
  }
  uint16_t PositionedWrite(Handle h, const void* b, int32_t p, uint16_t c, uint16_t* d,
                           bool) override {
    *d = 0;
    if (p < 0) return DosInvalidFunction;
    if (uint16_t error = Seek(h, p)) return error;
    return Write(h, b, c, d);
  }
  uint16_t ForeignLockHeld(Handle h, uint32_t o, uint32_t l, bool* held) override {
    return target_->ForeignLockHeld(h, o, l, held);
  }
  uint16_t MapForReading(Handle h) override { return target_->MapForReading(h); }
  // No view: a wrapper sees every read as a transfer through its own calls.
  MappedView ViewMapping(Handle) override { return {}; }
  void DropMappedPages(Handle h, int64_t o, int64_t l) override {
    target_->DropMappedPages(h, o, l);
  }
  uint16_t OpenAppend(const std::string& p, Handle* h) override {
    return target_->OpenAppend(p, h);
  }
  uint16_t RemoveFolder(const std::string& p) override { return target_->RemoveFolder(p); }

 private:
  Env* target_;
};

// The real host: POSIX files with OFD locks, the host clock, the printer setting.
Env* PosixEnv();

// Host path of a DOS path by the mapping rules (no case matching), the drive
// variables read from variables; exposed for tests and messages. Returns false
// with a DOS error code when the drive is unmapped.
bool MapDosPath(Env& variables, const std::string& dosPath, std::string* hostPath, uint16_t* error);

// The DOS error code of a host errno value; the only place that translates them.
// ENOENT 2, ENOTDIR 3, EMFILE/ENFILE 4, EACCES/EPERM/EROFS/EISDIR/EPIPE 5, EBADF 6,
// EAGAIN/EDEADLK 33, ENOLCK 36, ENOSPC/EDQUOT/EFBIG 39, EINVAL/ENOSYS 1, EEXIST 80,
// other 5.
uint16_t DosErrorFromErrno(int error);

// The date last passed to PosixEnv()->SetDate (the host clock is never set);
// false when none was requested since the start or the last reset.
bool RequestedDate(DosDate* date);
void ResetRequestedDate();

// Closes the printer stream of PosixEnv() if it is open; a printer command gets
// end of input and is waited for. The next PrinterWrite opens it again.
void ClosePrinter();

}  // namespace platform
