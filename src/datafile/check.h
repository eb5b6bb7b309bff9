// The one checker of tree files, and the repair of their allocation: the header
// geometry, the tree, the node count, the free list and the records on neither,
// each fault a finding with a stable kind name and the records involved. Every
// judge of a file (tarnwickctl check and repair, X-Ref's pre-check, the tests,
// the fuzz targets) goes through CheckTreeImage, on the bytes of one moment:
// read under the header lock (CheckTreeFilesAt, CheckOpenTreeFiles) or as the
// file lies (CheckTreeFile). It never stops the program on a damaged file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace datafile {

// Kinds of findings. Their names (FindingKindName) are part of tarnwickctl's
// JSON output and must not change.
enum class FindingKind : uint8_t {
  Unreadable,      // "unreadable": the file cannot be opened, read or locked
  Geometry,        // "geometry": header record size or first-record offset unusable
  LinkOutside,     // "link-outside": a link names no record of the file
  ReachedTwice,    // "reached-twice": a tree link leads to a record already in the tree
  OutOfOrder,      // "out-of-order": a record does not sort after its in-order predecessor
  TreeRecordFree,  // "tree-record-free": a record in the tree is marked free
  NodeCount,       // "node-count": the tree header's count differs from the reachable records
  FreeNotMarked,   // "free-not-marked": a record on the free list lacks the free mark
  FreeCycle,       // "free-cycle": the free list leads back to a record already on it
  FreeInTree,      // "free-in-tree": the free list leads to a record of the tree
  Orphan,          // "orphan": records neither in the tree nor on the free list
};
const char* FindingKindName(FindingKind kind);

struct Finding {
  FindingKind kind = FindingKind::Unreadable;
  std::vector<RecordNumber> records;  // the records involved, in the order named
  std::string text;                   // one line naming the records
};

// Whether a check keeps its tree's records in key order (FileCheck::inOrder):
// 4 bytes a record, which only a list of the names reads.
enum class Order : uint8_t { Kept, NotKept };

struct FileCheck {
  // False when the file could not be read or its geometry leaves nothing to walk;
  // the counts below are then those known so far.
  bool readable = false;
  int32_t fileSize = 0;
  uint16_t recordSize = 0;
  int32_t firstRecordOffset = 0;
  int32_t recordCount = 0;
  RecordNumber root = 0;
  int32_t nodeCount = 0;  // as the tree header says
  RecordNumber freeHead = 0;
  int32_t treeRecords = 0;    // reachable from the root
  int32_t freeRecords = 0;    // on the free list
  int32_t orphanRecords = 0;  // on neither
  std::vector<Finding> findings;
  // Why a file that is not readable could not be read: the DOS code of the open
  // or read that failed (33 for a header lock another process kept), else 0.
  uint16_t unreadableCode = 0;
  // Set when findings were left out to keep a wrecked file's report readable.
  bool findingsCut = false;
  // The condition that kept the engine from reading the file, when one did.
  Status fault;

  bool Clean() const { return readable && findings.empty() && !findingsCut; }
  // One line per finding (its text), and a last line when findings were left out.
  std::vector<std::string> Texts() const;
  // True when the file is readable and every finding is an orphan or the node
  // count: the faults RepairAllocation may mend.
  bool AllocationOnly() const;
  // Tree records in key order, where the check was asked to keep them (Order;
  // valid only where the tree is sound).
  std::vector<RecordNumber> inOrder;
  // By record number (0 unused): reached from the root. A bit a record, so it
  // stays when the in-order list is let go.
  std::vector<bool> inTree;
  // The orphan records, ascending.
  std::vector<RecordNumber> orphans;
};

// Checks the records of a whole tree file: image is its bytes from offset 0
// (one snapshot, or a read-only mapping). Records shorter than
// minimumRecordSize (at least the 9 bytes of status and links, and what compare
// reads) make a geometry finding. One front-to-back read of every record's
// links and free mark, one walk of the tree over those and one of the free
// list; besides the image it keeps 9 bytes per record, and the in-order list
// when order says so. Never reads outside the image.
[[nodiscard]] FileCheck CheckTreeImage(std::span<const uint8_t> image, CompareFunc compare,
                                       uint16_t minimumRecordSize, Order order = Order::Kept);

// A check of a file that could not be read: not readable, text its one finding,
// code the DOS code that stopped it (33 for a header lock kept), when known.
[[nodiscard]] FileCheck UnreadableCheck(const std::string& text, uint16_t code = 0);

// Checks an open file as it lies on disk, read whole without a lock (inside the
// caller's own update, or where no other process writes) and without the cache.
// The geometry rules are those the engine opened it by. A fatal condition while
// reading (or one already pending) makes the check unreadable, its one finding
// the condition's line, and is kept in fault.
[[nodiscard]] FileCheck CheckTreeFile(DataFile& file, CompareFunc compare);

// Reads the whole of an open data file into image while holding its header lock
// (BeginUpdate with no cache), so no other node's update is half done in it.
// A refused lock (kind Lock; the engine has already printed its LOCK report)
// leaves image untouched. Nested inside a bracket the caller holds, it takes
// no lock of its own. Into a ByteImage the bytes are not cleared first.
[[nodiscard]] Status ReadFileImage(DataFile& file, platform::ByteImage& image);

// One open file of a check: the file, its key order and the smallest record
// size its owner reads.
struct OpenTreeFile {
  DataFile* file = nullptr;
  CompareFunc compare = nullptr;
  uint16_t minimumRecordSize = 0;
  Order order = Order::Kept;
};

// Judges the whole of an open file as it is now, under the header lock this
// process holds (or where no other process writes), without a copy where the
// host shows the file in place (the read mapping; a memory file's bytes), else
// from a copy read as ReadFileImage reads it. A view that the file was cut
// shorter under while it was judged (MappedView::Torn) is a read that failed:
// the check is unreadable, its one finding the pending READ failure.
[[nodiscard]] FileCheck JudgeOpenFile(DataFile& file, CompareFunc compare,
                                      uint16_t minimumRecordSize, Order order = Order::Kept);

// Takes the header lock of every file (BeginUpdate, no cache), in the order
// given. The count taken: all of them, or, when one is refused (the engine has
// printed its LOCK report), the index of the refused one, with none left held.
[[nodiscard]] size_t BeginUpdates(const std::vector<OpenTreeFile>& files);
// Ends the brackets of BeginUpdates, in reverse order.
void EndUpdates(const std::vector<OpenTreeFile>& files);

// Checks open tree files as of one moment: every header lock is taken, in the
// order given, before the first byte is read; then the files are read one
// after the other, checked side by side, and the locks released in reverse
// order. False, with checks empty and nothing read, when a lock is refused (the
// engine has already printed its LOCK report). One FileCheck per file, in
// order. With images, images[i] keeps the bytes of file i; without, each file is
// judged in place where the host shows it, else on a copy held for the check.
[[nodiscard]] bool CheckOpenTreeFiles(const std::vector<OpenTreeFile>& files,
                                      std::vector<FileCheck>& checks,
                                      std::vector<platform::ByteImage>* images = nullptr);

// One file of a check by path: where it is, its key order and the smallest
// record size its owner reads.
struct TreeFileSpec {
  platform::Text path;
  CompareFunc compare = nullptr;
  uint16_t minimumRecordSize = 0;
  Order order = Order::Kept;
};

// Checks several tree files as of one moment, opened through engine. Each file's header geometry is
// checked before the engine opens it (so a damaged header is a finding, not the
// end of the program); the files that pass are opened read-only (a check needs
// read access alone) and checked together under shared header locks
// (CheckOpenTreeFiles), then closed again. One
// FileCheck per file, in order. With images, images[i] receives the bytes of
// file i that were checked (empty when it was not read).
std::vector<FileCheck> CheckTreeFilesAt(EngineState& engine, const std::vector<TreeFileSpec>& files,
                                        std::vector<platform::ByteImage>* images = nullptr);
// The same for one file.
FileCheck CheckTreeFileAt(EngineState& engine, const platform::Text& path, CompareFunc compare,
                          uint16_t minimumRecordSize, platform::ByteImage* image = nullptr);

// The start of a repair of files by path (USER.SL2 and ALIAS.SL2): each file's
// header geometry is judged before the engine opens it, as CheckTreeFilesAt
// does; the files that pass are opened for reading and writing into slots,
// every header lock is taken in order, and each file is judged under them
// (JudgeOpenFile), so the mends that follow act on exactly the state judged.
struct RepairStart {
  // One per file, as CheckTreeFilesAt would give them.
  std::vector<FileCheck> checks;
  // Every file is open for writing and judged, and its lock held: the caller
  // mends, then ends each bracket (EndUpdates) and closes the files.
  bool held = false;
  // Per file, the DOS code of an open for writing the host refused (0: none).
  // Such a file was opened for reading only and judged all the same, so that
  // damage is told before the refused open, as a check before it would.
  std::vector<uint16_t> refusedCodes;
};
// Whatever the result, the files opened stay open for the caller to close.
[[nodiscard]] RepairStart BeginRepairAt(EngineState& engine, const std::vector<TreeFileSpec>& files,
                                        const std::vector<DataFile*>& slots);

// Takes the header lock (BeginUpdate, no cache) and, holding it, reads the whole
// file as it is now (records other nodes appended included) and checks it: the
// start of every mend, which then acts on exactly the state it judged. False
// when the lock is refused; otherwise the caller holds the lock and ends it.
bool BeginCheckedUpdate(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                        platform::ByteImage& image, FileCheck& found);

// What RepairAllocation did.
struct AllocationRepair {
  FileCheck found;                     // the check made under the lock, before any write
  bool written = false;                // true when a mend reached the file
  std::vector<RecordNumber> freed;     // orphans put on the free list, in order
  std::vector<RecordNumber> relinked;  // orphans in use linked back into the tree
  bool nodeCountSet = false;
  int32_t oldNodeCount = 0, newNodeCount = 0;
  std::string refusal;  // why nothing was written; empty when written or clean
  // With an earlier check: the findings under the lock were not those of the
  // earlier check (an update in flight may explain them); nothing was written.
  bool inFlight = false;
};

// Mends what the format allows, all under one hold of the header lock: when the
// only faults are orphans and a wrong node count, each orphan still in use whose
// key the tree lacks is linked back into the tree as a leaf (so no live record is
// lost), every other orphan goes onto the free list as FreeRecord writes it
// (status 255, byte 1 kept, the old head as link), and the node count becomes
// the count of records the tree then reaches. Any other fault, a refused lock or
// a clean file: nothing is written, and refusal says why (empty when clean).
// Requires: file is open.
// With earlier, the mends are made only when the file, judged under the lock,
// shows exactly the findings of earlier (a look taken a settling time before):
// a state that changed may be another node's update in flight.
AllocationRepair RepairAllocation(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                                  const FileCheck* earlier = nullptr);
// The mends of RepairAllocation on found: the judgement of file made under the
// header lock the caller holds now and has held since (so it is the state the
// mends act on). The caller ends the lock. found becomes the result's found.
AllocationRepair MendAllocation(DataFile& file, CompareFunc compare, FileCheck found,
                                const FileCheck* earlier = nullptr);
// The same findings: kinds, records and texts, in order.
bool SameFindings(const std::vector<Finding>& a, const std::vector<Finding>& b);

}  // namespace datafile
