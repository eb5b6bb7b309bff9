// Shared data files: every data file of the BBS is opened deny-none and read and
// written at explicit positions with bounded retries while other processes hold
// locks; the header range is locked for updates through host byte-range locks;
// failures the engine cannot ride out go to the reporter of the file's engine
// (report.h), which in the full-screen program ends it (exit code 2) after one
// line. Every file knows its engine, and through it its host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "datafile/report.h"
#include "platform/env.h"
#include "platform/text.h"

namespace datafile {

using platform::Text;

// Record number: 1 for the first record, 0 for none.
using RecordNumber = int32_t;

// Every record is held in a buffer of this size; larger record sizes are refused.
constexpr int kMaxRecordSize = 256;

// Exit code of every fatal data file condition.
constexpr int kExitDataFileFatal = 2;

// The engine's own error numbers, beside the DOS codes: short transfers, and an
// operation on a file that is not open (which fails like a failed read).
constexpr uint16_t kShortRead = 100;
constexpr uint16_t kShortWrite = 101;
constexpr uint16_t kFileNotOpen = 103;

// A read-only file takes its header lock shared (it still excludes every node's
// update and waits for one) and refuses every write before it reaches the host.
enum FileMode : uint16_t { FileModeClosed = 0, FileModeReadWrite = 1, FileModeReadOnly = 2 };

struct SharedFile {
  // The engine the file belongs to: set when it is opened or its slot is made
  // ready (MarkDataFileClosed), kept when it is closed.
  EngineState* engine = nullptr;
  platform::Handle handle = platform::kNoHandle;
  uint16_t mode = FileModeClosed;
  Text path;  // at most 79 characters, as opened
  // The file's size as this process last learnt it (at open, by a size query or
  // a re-sync, or by its own writes): the bound of every walk, so a search asks
  // the host for no size. It is only ever too small when another node appended
  // records, and a link past it refreshes it.
  int32_t knownSize = 0;
  // Reads that skip the per-transfer lock check: uncheckedAll while this process
  // holds the header lock (no other node can be writing), uncheckedRecords while
  // a ReadProbe found no other process's lock past the header (reads from byte
  // 12 on). Both count nested scopes.
  int uncheckedAll = 0;
  int uncheckedRecords = 0;
  // Whether the probe that set uncheckedRecords found any lock on the file.
  bool probeSawLock = false;
};

// The 12-byte header at offset 0 of every data file.
//   0  2  not interpreted; written back as last read
//   2  2  record size, unsigned 16-bit
//   4  4  first-record offset, signed 32-bit (byte position of record 1)
//   8  4  free-list head: first free record, 0 when the list is empty
struct FileHeader {
  std::array<uint8_t, 12> bytes{};
  uint16_t RecordSize() const;
  int32_t FirstRecordOffset() const;
  RecordNumber FreeHead() const;
  void SetRecordSize(uint16_t size);
  void SetFirstRecordOffset(int32_t offset);
  void SetFreeHead(RecordNumber n);
};

struct CacheEntry {
  RecordNumber number = 0;
  bool dirty = false;
  // When the slot last went from clean to dirty (RecordCache::dirtyCount then):
  // the bracket's writes reach the file in that order.
  uint32_t dirtySince = 0;
};

// The write-back record cache of one update bracket (record_cache.h).
struct RecordCache {
  int16_t capacity = 0;  // 0: no cache
  int16_t count = 0;
  int16_t nextVictim = 1;
  uint32_t dirtyCount = 0;          // slots made dirty so far in this bracket
  std::vector<CacheEntry> entries;  // slot k at index k - 1
  std::vector<uint8_t> buffers;     // slot k at (k - 1) * record size
};

struct DataFile {
  SharedFile file;
  bool isOpen = false;
  int16_t updateDepth = 0;  // > 0: this process holds the header lock
  uint16_t recordSize = 0;
  int32_t firstRecordOffset = 0;
  FileHeader header;
  bool resynced = false;
  RecordCache cache;
  // The bracket depth at which a nested bracket set up the cache (0: the
  // outermost one did, or there is none): that bracket writes it back and
  // releases it when it ends, as an outermost one would.
  int16_t cacheDepth = 0;
  // Set from the outermost BeginUpdate until the unlock: a write-back that fails
  // fatally inside EndUpdate leaves the depth at 0, and the close on the way out
  // must still let the header go.
  bool headerLocked = false;
};

// The engine of an open (or made ready) file, and the host it reaches.
inline EngineState& EngineOf(const SharedFile& file) {
  return *file.engine;
}
inline EngineState& EngineOf(const DataFile& file) {
  return *file.file.engine;
}
inline platform::Env& HostOf(const SharedFile& file) {
  return *file.engine->Host;
}
// Failed(engine) for the file's engine.
inline bool Failed(const SharedFile& file) {
  return Failed(*file.engine);
}
inline bool Failed(const DataFile& file) {
  return Failed(*file.file.engine);
}

// Start-up step: LastIoResult 0, DosVersion recorded from the engine's host,
// MultinodeLocking off, no failure pending; host, reporter and wait method stay
// (the wait method is the configuration's, set when it is loaded).
void InitDataFileEngine(EngineState& engine);
// Makes file a closed slot of engine.
void MarkDataFileClosed(EngineState& engine, DataFile& file);
// Opens path deny-none through engine (read/write, or read-only with access
// ReadOnly) and loads its header. When the open fails: kind Open with the DOS
// code (not reported; the caller says what a missing file means). A damaged
// header (record size 0 or above kMaxRecordSize, first-record offset inside the
// 24 header bytes or beyond the file, a file shorter than its header) is
// reported by ReportDamage; when that returns, the file stays closed and the
// result is the damage.
[[nodiscard]] Status OpenDataFile(EngineState& engine, DataFile& file, const Text& path,
                                  platform::Access access = platform::Access::ReadWrite);
// Ends an update in progress (flushing the cache, releasing the lock), closes.
void CloseDataFile(DataFile& file);

// Positioned transfers with the retry rules. A failure that survives them is a
// fatal READ or WRITE condition (Fail), which is then the result; a read leaves
// the buffer zeroed, and nothing is transferred while a failure is pending (the
// result is that failure).
[[nodiscard]] Status ReadAt(SharedFile& file, void* buffer, int32_t position, uint16_t count);
[[nodiscard]] Status WriteAt(SharedFile& file, const void* buffer, int32_t position,
                             uint16_t count);
// One lock check for a whole walk: for the life of the probe, reads of file from
// byte 12 on skip their own check when no other process held a lock on any of
// those bytes at the start. Outside an update only, and not again inside another
// probe of the same file. One lock query when nothing is locked, two otherwise.
// Why the walk stays right when a node takes the header lock after the probe:
// see shared_file.cc.
class ReadProbe {
 public:
  explicit ReadProbe(DataFile& file);
  ~ReadProbe();
  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;
  // True when this probe found some other process's lock on the file, perhaps
  // the header lock of an update then in progress.
  bool LockSeen() const { return lockSeen_; }

 private:
  SharedFile* unchecked_ = nullptr;
  bool lockSeen_ = false;
};

// The file's read mapping for a walk that reads records in place (see
// Env::ViewMapping): empty unless reads from byte 12 on may skip their lock
// checks (under this process's header lock, or inside a ReadProbe that found
// no lock past the header) and no record cache stands between the walk and the
// file. One call to the host layer, no system call.
platform::MappedView InPlaceView(const DataFile& file);

// True when another process holds a lock on the header (bytes 0 to 11), that
// is, is inside an update of the file. One lock query; false when locking is off.
bool ForeignUpdateInProgress(const SharedFile& file);
// What a read without a lock does with a doubtful answer (a fault of the links,
// a record marked free, a key missed): another node may have been half-way
// through an update and shown it a passing state. Again waits such an update out
// (up to as many waits of 9 ticks as a lock attempt, over the reader's whole
// life) and says to start again from the root. With no update in progress it
// still says so once when one was in progress at the reader's start (it may have
// ended before the test), and once to meet a fault (not a mere doubt) a second
// time (an update that ended just before the test may have shown it). False when
// the answer stands, after the LOCK report with code 33 when an update outlasted
// the waits. The tree search and the in-order walk both follow it.
class ForeignUpdateRetry {
 public:
  ForeignUpdateRetry(SharedFile& file, const ReadProbe& probe);
  [[nodiscard]] bool Again(bool fault);

 private:
  SharedFile& file_;
  int waitsLeft_;
  bool lockSeen_;
  bool confirming_ = false;
};

// 0 or the last DOS error; up to 46 attempts. No call at all when locking is off.
// Non-zero at once when a share or DOS-version condition was reported.
uint16_t LockRange(EngineState& engine, bool unlock, platform::Handle handle, uint32_t offset,
                   uint32_t length);
// Asks the host to put the file's writes on disk. The host's answer is not a
// fault of the engine (a commit only hastens what the close does anyway), so
// it cannot fail.
void CommitFile(DataFile& file);
// size := bytes in the file as this handle sees it. A failed size query is a
// fatal I/O error (size 0), which is then the result.
[[nodiscard]] Status FileSizeOf(EngineState& engine, platform::Handle handle, int32_t& size);
// The same for an open SharedFile, which also learns the size (knownSize).
[[nodiscard]] Status FileSizeOf(SharedFile& file, int32_t& size);
// Teaches the handle the file's full size when another process appended to it.
[[nodiscard]] Status ResyncFileSize(SharedFile& file);
// ResyncFileSize once per update bracket (every time outside one).
[[nodiscard]] Status EnsureResynced(DataFile& file);
// READ and WRITE faults are fatal (Fail), LOCK and UNLOCK ones messages.
void ReportFileError(const SharedFile& file, FaultKind kind, uint16_t code);
// Codes 1, 6 and 36 are fatal (Fail); others are ignored.
void ReportShareError(EngineState& engine, uint16_t code);

// A fatal input/output error: the full-screen program ends with the error number
// as exit code. file names the file concerned, when one is.
void FatalIoError(EngineState& engine, uint16_t code, const std::string& file = {});
// A damaged data file: one line naming the file and the fault, then the exit
// report's advice for a corrupt file (LastIoResult becomes 100); exit code 2.
void ReportDamage(const SharedFile& file, const std::string& fault, RecordNumber record = 0);

}  // namespace datafile
