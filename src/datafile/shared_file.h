// Shared data files: every data file of the BBS is opened deny-none and read and
// written at explicit positions with bounded retries while other processes hold
// locks; the header range is locked for updates through host byte-range locks;
// failures the engine cannot ride out end the program (exit code 2) after one line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

enum FileMode : uint16_t { FileModeClosed = 0, FileModeReadWrite = 1 };

struct SharedFile {
  platform::Handle handle = platform::kNoHandle;
  uint16_t mode = FileModeClosed;
  Text path;  // at most 79 characters, as opened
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
};

// The write-back record cache of one update bracket (record_cache.h).
struct RecordCache {
  int16_t capacity = 0;  // 0: no cache
  int16_t count = 0;
  int16_t nextVictim = 1;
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
};

// Engine-wide state, one per process.
struct EngineState {
  uint16_t LastIoResult = 0;
  bool MultinodeLocking = false;
  platform::DosVersion DosVersion;
};
EngineState& Engine();
inline uint16_t& LastIoResult() {
  return Engine().LastIoResult;
}
inline bool& MultinodeLocking() {
  return Engine().MultinodeLocking;
}

// Start-up step: LastIoResult 0, DosVersion recorded, MultinodeLocking off,
// IoErrorExitReport installed in the exit chain.
void InitDataFileEngine();
void MarkDataFileClosed(DataFile& file);
// Opens path read/write deny-none and loads its header. False with the DOS code in
// LastIoResult when the open fails. A damaged header (record size 0 or above
// kMaxRecordSize, first-record offset inside the 24 header bytes or beyond the
// file, a file shorter than its header) is reported by ReportDamage.
bool OpenDataFile(DataFile& file, const Text& path);
// Ends an update in progress (flushing the cache, releasing the lock), closes.
void CloseDataFile(DataFile& file);

// Positioned transfers with the retry rules; return only on success.
void ReadAt(SharedFile& file, void* buffer, int32_t position, uint16_t count);
void WriteAt(SharedFile& file, const void* buffer, int32_t position, uint16_t count);
// 0 or the last DOS error; up to 46 attempts. No call at all when locking is off.
uint16_t LockRange(bool unlock, platform::Handle handle, uint32_t offset, uint32_t length);
void CommitFile(DataFile& file);
// Bytes in the file as this handle sees it; a failed size query is fatal.
int32_t FileSizeOrHalt(platform::Handle handle);
void ResyncFileSize(SharedFile& file);
void EnsureResynced(DataFile& file);
// kind is "LOCK", "UNLOCK", "READ" or "WRITE"; READ and WRITE end the program.
void ReportFileError(SharedFile& file, const char* kind, uint16_t code);
void ReportShareError(uint16_t code);
void IoErrorExitReport();

// A fatal input/output error that no caller rides out: ends the program with the
// error number as exit code.
[[noreturn]] void FatalIoError(uint16_t code);
// A damaged data file: one line naming the file and the fault, exit code 2.
[[noreturn]] void ReportDamage(const SharedFile& file, const std::string& fault);

}  // namespace datafile
