// Helpers shared by the engine's own files and by nothing above it: the header
// and transfer sizes, the guard that refuses operations on a closed data file,
// and the bound on every walk along record links (tree paths, the predecessor
// walk, the free list).
#pragma once

#include <cstdint>
#include <string>

#include "datafile/shared_file.h"

namespace datafile {

// FileHeader: the 12 bytes at offset 0, also the range the update lock covers.
constexpr int32_t kFileHeaderSize = 12;
// FileHeader plus TreeHeader: the first record can never start before this.
constexpr int32_t kHeaderAreaSize = 24;
// The longest single transfer (the DOS count is 16 bits).
constexpr int32_t kMaxTransfer = 65535;

// True when file is open and no failure is pending; a closed file is a fatal READ
// condition with code 103.
bool RequireOpen(DataFile& file);

// What an operation on file returns when it has no fault of its own to tell: the
// failure pending on the file's engine (the one it met, or one that stopped it
// before it began), else Ok.
// A slot no engine made ready has had nowhere to report: it fails like a
// closed file, unreported.
inline Status Outcome(const DataFile& file) {
  if (file.file.engine == nullptr) {
    return Status::Fault(FaultKind::Read, kFileNotOpen, file.file.path.Str());
  }
  return EngineOf(file).Failure;
}

// True when the file's records are at least minimum bytes long, otherwise a
// ReportDamage: what a record must hold (the 6-byte free marker, the 9 bytes of
// a tree record's status and links) would otherwise run past its buffer.
bool RequireRecordSize(DataFile& file, uint16_t minimum, const char* what, const char* holds);
constexpr uint16_t kFreeMarkerSize = 6;
constexpr uint16_t kNodeLinksSize = 9;

// Fault texts the engine and the tree checker share. LinkSource is "the
// header" (from 0) or "record from": where a link was read.
std::string LinkSource(RecordNumber from);
std::string LinkOutsideFault(RecordNumber from, RecordNumber n, int32_t count);
std::string RecordSizeFault(uint16_t size, uint16_t minimum, const char* holds);

// The geometry rules of a data file of size bytes whose header gives recordSize
// and firstRecordOffset: the faults the engine refuses at open, and with
// minimumRecordSize (0 for none) records too short for what their owner reads.
// Empty when the geometry is usable. Opening and the checker both judge by it.
[[nodiscard]] std::string GeometryFault(int32_t size, uint16_t recordSize,
                                        int32_t firstRecordOffset, uint16_t minimumRecordSize);

// A walk along links of one file. Every link followed must name a record of the
// file (or be 0), and a walk visits each record at most once, so it takes at most
// as many steps as the file has records; a longer walk can only be a cycle. Either
// fault is reported through ReportDamage instead of looping or reading past the
// file, and the walk must then stop (false). The bound is the record count the
// engine knows; a link past it learns the size anew before it is judged. With
// defer the fault is only noted, for the caller to report (ReportFault) once it
// is sure no other node's update showed it a passing state.
class LinkWalk {
 public:
  LinkWalk(DataFile& file, const char* what, bool defer = false);
  // n must be 0 or a record of the file; from is the record holding the link
  // (0 for a header field). A link in bounds costs a comparison and nothing
  // else: a failure of the reads in between is for the caller to test, as every
  // walk does after each read.
  bool Check(RecordNumber n, RecordNumber from) {
    return (n >= 0 && n <= limit_) || CheckOutside(n, from);
  }
  // Counts one record visited.
  bool Step() { return ++steps_ <= limit_ || RanInCircle(); }
  int32_t Limit() const { return limit_; }
  bool Faulted() const { return faulted_; }
  void ReportFault();

 private:
  bool CheckOutside(RecordNumber n, RecordNumber from);
  bool RanInCircle();
  void Fault(const std::string& fault, RecordNumber record);

  DataFile& file_;
  const char* what_;
  int32_t limit_;
  bool defer_;
  int32_t steps_ = 0;
  bool resynced_ = false;
  bool faulted_ = false;
  std::string fault_;
  RecordNumber faultRecord_ = 0;
};

}  // namespace datafile
