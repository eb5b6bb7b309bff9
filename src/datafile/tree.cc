// The unbalanced binary search tree over the records of a data file: search,
// insertion and deletion (by the in-order predecessor) as the BBS keeps them.
//
// TreeHeader, 12 bytes at offset 12 (little-endian):
//   | offset | size | field                                                |
//   |--------|------|------------------------------------------------------|
//   | 0      | 4    | root record, 0 for an empty tree                     |
//   | 4      | 4    | not interpreted; written back as read                |
//   | 8      | 4    | node count, signed                                   |
//
// NodeLinks, the first 9 bytes of every tree record:
//   | offset | size | field                                                |
//   |--------|------|------------------------------------------------------|
//   | 0      | 1    | status byte, the owner's (255 marks a free record)   |
//   | 1      | 4    | left link: keys that compare lower, 0 for none       |
//   | 5      | 4    | right link: keys that compare higher, 0 for none     |
//
// Invariants:
//   1. An in-order walk from the root meets the keys in strictly ascending order.
//   2. The node count equals the records reachable from the root.
//   3. Insertions and deletions run in one update bracket each, so the header
//      read, the search, the record changes and the header write happen under
//      the header lock, and every record write reaches the file before it ends.
//   4. Every walk along links takes at most RecordCount steps and follows only
//      links naming records of the file; anything else is reported as damage.
#include "datafile/tree.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"
#include "datafile/record_cache.h"

namespace datafile {

namespace {

constexpr int32_t kTreeHeaderSize = 12;
constexpr int16_t kTreeCacheSlots = 15;

// Holds a bracket for the rest of a scope; ended on every way out.
class UpdateGuard {
 public:
  UpdateGuard(DataFile& file, int16_t capacity)
      : file_(file), begun_(BeginUpdate(file, capacity)) {}
  ~UpdateGuard() {
    // A failed write-back is pending, and so the operation's own result.
    if (begun_.IsOk()) static_cast<void>(EndUpdate(file_));
  }
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  bool Granted() const { return begun_.IsOk(); }
  // Why the bracket was not granted: the refusal or the fatal condition.
  const Status& Refusal() const { return begun_; }

 private:
  DataFile& file_;
  Status begun_;
};

std::vector<uint8_t> RecordBuffer(const DataFile& file) {
  return std::vector<uint8_t>(file.recordSize, 0);
}

std::string NodeCountFault(const char* operation, int32_t count) {
  return std::string("tree ") + operation + ": the header counts " + std::to_string(count) +
         " tree records";
}

}  // namespace

Comparison ToComparison(uint8_t result) {
  return result > static_cast<uint8_t>(Comparison::GoRight) ? Comparison::GoRight
                                                            : static_cast<Comparison>(result);
}

RecordNumber TreeHeader::Root() const {
  return GetI32(bytes.data());
}
int32_t TreeHeader::NodeCount() const {
  return GetI32(bytes.data() + 8);
}
void TreeHeader::SetRoot(RecordNumber n) {
  PutI32(bytes.data(), n);
}
void TreeHeader::SetNodeCount(int32_t count) {
  PutI32(bytes.data() + 8, count);
}

uint8_t NodeStatus(const uint8_t* record) {
  return record[0];
}
RecordNumber LeftLink(const uint8_t* record) {
  return GetI32(record + 1);
}
RecordNumber RightLink(const uint8_t* record) {
  return GetI32(record + 5);
}
void SetLeftLink(uint8_t* record, RecordNumber n) {
  PutI32(record + 1, n);
}
void SetRightLink(uint8_t* record, RecordNumber n) {
  PutI32(record + 5, n);
}

Status ReadTreeHeader(DataFile& file, TreeHeader& header) {
  if (!RequireOpen(file)) {
    header.bytes.fill(0);
    return Outcome(file);
  }
  return ReadAt(file.file, header.bytes.data(), kTreeHeaderPosition, kTreeHeaderSize);
}

Status WriteTreeHeader(DataFile& file, const TreeHeader& header) {
  if (!RequireOpen(file)) return Outcome(file);
  // Records changed before the header reach the file before it.
  if (Status flushed = CacheFlushAll(file); !flushed.IsOk()) return flushed;
  return WriteAt(file.file, header.bytes.data(), kTreeHeaderPosition, kTreeHeaderSize);
}

Status TreeRoot(DataFile& file, RecordNumber& root) {
  TreeHeader header;
  Status status = ReadTreeHeader(file, header);
  root = header.Root();
  return status;
}

namespace {

// What one search from the root found.
struct SearchPass {
  Comparison result = Comparison::GoLeft;
  RecordNumber node = 0;
  RecordNumber parent = 0;
  bool metFreed = false;  // a record marked free lay on the path
  bool torn = false;      // read in place from a file cut meanwhile: worth nothing
};

// One search from the root, record by record, leaving the record found in work.
// With inPlace the header and the records are compared where the read mapping
// holds them (InPlaceView), without a copy; what it does not cover is read into
// work as usual. A fault of the links stops it and stays in walk. order(key,
// record) answers a Comparison value; it is a template parameter so that a
// known order is compared inline.
template <typename Order>
SearchPass SearchFromRoot(DataFile& file, const uint8_t* key, Order order, uint8_t* work,
                          LinkWalk& walk, bool inPlace) {
  SearchPass pass;
  platform::MappedView view = inPlace ? InPlaceView(file) : platform::MappedView{};
  // A read through the handle may renew the mapping: the view is taken again.
  auto renewView = [&] {
    if (!inPlace) return;
    pass.torn = pass.torn || view.Torn();
    view = InPlaceView(file);
  };
  RecordNumber current = 0;
  if (view.Covers(kTreeHeaderPosition, kTreeHeaderSize)) {
    current = GetI32(view.base + kTreeHeaderPosition);
  } else {
    TreeHeader header;
    // A failed read leaves a root of 0, and the failure pending ends the walk.
    static_cast<void>(ReadTreeHeader(file, header));
    current = header.Root();
    renewView();
  }
  RecordNumber previous = 0;
  bool walking = walk.Check(current, 0);
  while (walking && current != 0) {
    if (!walk.Step()) break;
    const uint8_t* record = work;
    const int32_t position = file.firstRecordOffset + (current - 1) * int32_t{file.recordSize};
    if (view.Covers(position, file.recordSize)) {
      record = view.base + position;
    } else {
      if (!ReadRecord(file, current, work).IsOk()) break;
      renewView();
    }
    if (NodeStatus(record) == kFreeStatus) pass.metFreed = true;
    pass.result = ToComparison(order(key, record));
    previous = current;
    if (pass.result == Comparison::GoLeft) {
      current = LeftLink(record);
    } else if (pass.result == Comparison::GoRight) {
      current = RightLink(record);
    } else {
      current = 0;
      if (record != work) std::memcpy(work, record, file.recordSize);
    }
    walking = walk.Check(current, previous);
    if (pass.result != Comparison::Found) pass.parent = previous;
  }
  pass.node = previous;
  pass.torn = pass.torn || view.Torn();
  return pass;
}

// Outside this process's own update the search reads without a lock, so another
// node inside an update can show it a passing state: a cycle (a deletion writes
// the predecessor before its old parent), a link to a record not yet written, a
// record just freed (its free marker lies over the left link), or a miss of a key
// that is there. Any such answer while another process holds the header lock is
// waited out and searched again from the root; only a fault still there with no
// update in progress is damage. A found record costs nothing more; a miss costs
// one lock test. Inside our own update nobody else writes: the first answer holds.
// The record found is copied into found.
template <typename Order>
Status Search(DataFile& file, const uint8_t* key, Order order, uint8_t* found, RecordNumber& node,
              RecordNumber& parent, Comparison& result) {
  result = Comparison::GoLeft;
  node = 0;
  parent = 0;
  if (!RequireOpen(file)) return Outcome(file);
  // Insertion and deletion search first, so this guards every link access.
  if (!RequireRecordSize(file, kNodeLinksSize, "tree search", "a record's status and links")) {
    return Outcome(file);
  }
  std::array<uint8_t, kMaxRecordSize> work;  // written before it is read
  const bool unlocked = file.updateDepth == 0;
  ReadProbe probe(file);  // one lock check for the whole search (shared_file.cc)
  ForeignUpdateRetry retry(file.file, probe);
  bool inPlace = true;
  SearchPass pass;
  for (;;) {
    LinkWalk walk(file, "tree search", unlocked);
    pass = SearchFromRoot(file, key, order, work.data(), walk, inPlace);
    if (Failed(file)) break;
    if (pass.torn) {
      // The file was cut under the mapping: searched again through the handle.
      inPlace = false;
      continue;
    }
    bool doubtful = walk.Faulted() || pass.metFreed || pass.result != Comparison::Found;
    if (unlocked && doubtful && retry.Again(walk.Faulted())) continue;
    walk.ReportFault();
    break;
  }
  if (Failed(file)) {
    result = Comparison::GoLeft;
    parent = 0;
    return Outcome(file);
  }
  result = pass.result;
  parent = pass.parent;
  node = pass.node;
  if (result == Comparison::Found) std::memcpy(found, work.data(), file.recordSize);
  return Status::Ok();
}

}  // namespace

Status TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber& node,
                  RecordNumber& parent, Comparison& result) {
  return Search(file, key, compare, key, node, parent, result);
}

Status TreeFind(DataFile& file, const uint8_t* key, NameField field, uint8_t* found,
                RecordNumber& n) {
  RecordNumber parent = 0;
  Comparison result = Comparison::GoLeft;
  Status status = Search(
      file, key,
      [field](const uint8_t* k, const uint8_t* stored) {
        return CompareNameFields(k, stored, field);
      },
      found, n, parent, result);
  if (result != Comparison::Found) {
    n = 0;
  } else {
    // The rest of the buffer as a fresh record has it.
    std::memset(found + file.recordSize, 0, kMaxRecordSize - file.recordSize);
  }
  return status;
}

Status TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber& node,
                  RecordNumber& parent, uint8_t& result) {
  Comparison comparison = Comparison::GoLeft;
  Status status = TreeSearch(file, key, compare, node, parent, comparison);
  result = static_cast<uint8_t>(comparison);
  return status;
}

Status LinkUnderParent(DataFile& file, RecordNumber parent, Comparison side, RecordNumber n,
                       TreeHeader& header) {
  if (parent == 0) {
    header.SetRoot(n);
    return Outcome(file);
  }
  std::vector<uint8_t> above = RecordBuffer(file);
  if (Status status = ReadRecord(file, parent, above.data()); !status.IsOk()) return status;
  if (side == Comparison::GoLeft) {
    SetLeftLink(above.data(), n);
  } else {
    SetRightLink(above.data(), n);
  }
  return WriteRecord(file, parent, above.data());
}

InsertResult TreeInsert(DataFile& file, uint8_t* record, CompareFunc compare, RecordNumber n,
                        RecordNumber& inserted) {
  inserted = 0;
  auto failed = [&] { return InsertResult{InsertOutcome::Failed, Outcome(file)}; };
  if (!RequireOpen(file)) return failed();
  UpdateGuard update(file, kTreeCacheSlots);
  if (!update.Granted()) {
    if (Failed(file)) return failed();
    return {InsertOutcome::LockRefused, update.Refusal()};
  }
  TreeHeader header;
  if (!ReadTreeHeader(file, header).IsOk()) return failed();
  RecordNumber node = 0, parent = 0;
  Comparison result = Comparison::GoLeft;
  if (!TreeSearch(file, record, compare, node, parent, result).IsOk()) return failed();
  if (result == Comparison::Found) return {InsertOutcome::Duplicate, Status::Ok()};
  // A count that cannot go one higher is damage, not a number to wrap.
  if (header.NodeCount() == std::numeric_limits<int32_t>::max()) {
    ReportDamage(file.file, NodeCountFault("insertion", header.NodeCount()));
    return failed();
  }
  SetLeftLink(record, 0);
  SetRightLink(record, 0);
  if (n == 0 && !AllocateRecord(file, n).IsOk()) return failed();
  if (n == 0) return failed();
  if (!WriteRecord(file, n, record).IsOk()) return failed();
  // The new record reaches the file before the link that makes it part of the
  // tree: a write that fails, or a process stopped, after this leaves a record on
  // no list (which a repair links back), never a parent linking to a record that
  // still holds its free marker.
  if (int16_t slot = CacheLookup(file, n)) {
    if (!CacheFlushEntry(file, slot).IsOk()) return failed();
  }
  if (!LinkUnderParent(file, node, result, n, header).IsOk()) return failed();
  header.SetNodeCount(header.NodeCount() + 1);
  // The parent's link reaches the file before the count (WriteTreeHeader): a
  // stop between them leaves a count one short, which a repair sets.
  if (!WriteTreeHeader(file, header).IsOk()) return failed();
  inserted = n;
  return {InsertOutcome::Inserted, Status::Ok()};
}

DeleteResult TreeDelete(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber* removed) {
  auto failed = [&] { return DeleteResult{DeleteOutcome::Failed, Outcome(file)}; };
  if (!RequireOpen(file)) return failed();
  std::vector<uint8_t> a = RecordBuffer(file);
  std::vector<uint8_t> b = RecordBuffer(file);
  UpdateGuard update(file, kTreeCacheSlots);
  if (!update.Granted()) {
    if (Failed(file)) return failed();
    return {DeleteOutcome::LockRefused, update.Refusal()};
  }
  TreeHeader header;
  if (!ReadTreeHeader(file, header).IsOk()) return failed();
  RecordNumber d = 0, p = 0;
  Comparison result = Comparison::GoLeft;
  if (!TreeSearch(file, key, compare, d, p, result).IsOk()) return failed();
  if (result != Comparison::Found) return {DeleteOutcome::NotFound, Status::Ok()};
  // A count that cannot go one lower is damage, not a number to wrap.
  if (header.NodeCount() == std::numeric_limits<int32_t>::min()) {
    ReportDamage(file.file, NodeCountFault("deletion", header.NodeCount()));
    return failed();
  }

  LinkWalk walk(file, "tree deletion");
  const RecordNumber l = LeftLink(key);
  const RecordNumber r = RightLink(key);
  if (!walk.Check(l, d) || !walk.Check(r, d)) return failed();

  header.SetNodeCount(header.NodeCount() - 1);
  // The header goes once, after every record written before it has reached the
  // file (WriteTreeHeader sees to that).
  bool headerWritten = false;
  auto writeHeader = [&] {
    // A failed write is pending, and met at the end.
    static_cast<void>(WriteTreeHeader(file, header));
    headerWritten = true;
  };
  // Puts x where d hung under its parent, reading the parent into buffer. In
  // the root's case the header carries the new root. A failure stays pending:
  // every read and write after it does nothing, and the end meets it.
  auto replaceInParent = [&](RecordNumber x, std::vector<uint8_t>& buffer) {
    if (p == 0) {
      header.SetRoot(x);
      writeHeader();
      return;
    }
    if (!ReadRecord(file, p, buffer.data()).IsOk()) return;
    if (LeftLink(buffer.data()) == d) {
      SetLeftLink(buffer.data(), x);
    } else {
      SetRightLink(buffer.data(), x);
    }
    static_cast<void>(WriteRecord(file, p, buffer.data()));
  };

  // The order of the writes is chosen so that a process killed after any of
  // them leaves the tree whole apart from records on neither list (which a
  // repair links back where their keys belong) and the node count: a link that
  // would make a record reachable twice, or a circle, is never written while
  // the link it replaces is still in place.
  if (l == 0 || r == 0) {
    // A leaf (l + r is 0) or one child.
    replaceInParent(l + r, a);
  } else {
    // Two children: the in-order predecessor, the rightmost record of the left
    // subtree, takes d's place.
    RecordNumber s = l, sp = d;
    if (!walk.Step()) return failed();
    if (!ReadRecord(file, s, a.data()).IsOk()) return failed();
    while (RightLink(a.data()) != 0) {
      if (!walk.Check(RightLink(a.data()), s) || !walk.Step()) return failed();
      sp = s;
      s = RightLink(a.data());
      if (!ReadRecord(file, s, a.data()).IsOk()) return failed();
    }
    if (!walk.Check(LeftLink(a.data()), s)) return failed();
    SetRightLink(a.data(), r);
    if (sp != d) {
      // The predecessor's left subtree takes its place under its parent, which
      // cuts the predecessor off the tree; then it takes both of d's subtrees,
      // still off the tree; then it takes d's place.
      if (!ReadRecord(file, sp, b.data()).IsOk()) return failed();
      SetRightLink(b.data(), LeftLink(a.data()));
      if (!WriteRecord(file, sp, b.data()).IsOk()) return failed();
      SetLeftLink(a.data(), l);
      if (!WriteRecord(file, s, a.data()).IsOk()) return failed();
      replaceInParent(s, b);
    } else {
      // The predecessor is d's left child: it takes d's place first (d's right
      // subtree is then off the tree), and only then adopts that subtree, so
      // that no record is ever reached both through d and through it.
      replaceInParent(s, b);
      if (!WriteRecord(file, s, a.data()).IsOk()) return failed();
    }
  }
  if (!headerWritten) writeHeader();
  // After a failure the bracket's cached changes are dropped: nothing was unlinked.
  if (Failed(file)) return failed();
  if (removed != nullptr) *removed = d;
  return {DeleteOutcome::Deleted, Status::Ok()};
}

}  // namespace datafile
