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
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"

namespace datafile {

namespace {

constexpr int32_t kTreeHeaderSize = 12;
constexpr int16_t kTreeCacheSlots = 15;

enum CompareResult : uint8_t { GoLeft = 0, Found = 1, GoRight = 2 };

// Holds a bracket for the rest of a scope; ended on every way out.
class UpdateGuard {
 public:
  UpdateGuard(DataFile& file, int16_t capacity)
      : file_(file), granted_(BeginUpdate(file, capacity)) {}
  ~UpdateGuard() {
    if (granted_) EndUpdate(file_);
  }
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  bool Granted() const { return granted_; }

 private:
  DataFile& file_;
  bool granted_;
};

std::vector<uint8_t> RecordBuffer(const DataFile& file) {
  return std::vector<uint8_t>(file.recordSize, 0);
}

}  // namespace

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

void ReadTreeHeader(DataFile& file, TreeHeader& header) {
  RequireOpen(file);
  ReadAt(file.file, header.bytes.data(), kTreeHeaderPosition, kTreeHeaderSize);
}

void WriteTreeHeader(DataFile& file, const TreeHeader& header) {
  RequireOpen(file);
  WriteAt(file.file, header.bytes.data(), kTreeHeaderPosition, kTreeHeaderSize);
}

RecordNumber TreeRoot(DataFile& file) {
  TreeHeader header;
  ReadTreeHeader(file, header);
  return header.Root();
}

void TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber& node,
                RecordNumber& parent, uint8_t& result) {
  RequireOpen(file);
  // Insertion and deletion search first, so this guards every link access.
  RequireRecordSize(file, kNodeLinksSize, "tree search", "a record's status and links");
  std::vector<uint8_t> work = RecordBuffer(file);
  TreeHeader header;
  ReadTreeHeader(file, header);
  LinkWalk walk(file, "tree search");
  RecordNumber current = header.Root();
  walk.Check(current, 0);
  RecordNumber previous = 0;
  result = GoLeft;
  node = 0;
  parent = 0;
  while (current != 0) {
    walk.Step();
    ReadRecord(file, current, work.data());
    result = compare(key, work.data());
    // Outside the contract; taken as "after" so a search always moves on.
    if (result > GoRight) result = GoRight;
    previous = current;
    if (result == GoLeft) {
      current = LeftLink(work.data());
    } else if (result == GoRight) {
      current = RightLink(work.data());
    } else {
      current = 0;
    }
    walk.Check(current, previous);
    if (result != Found) parent = previous;
  }
  node = previous;
  if (result == Found) std::memcpy(key, work.data(), file.recordSize);
}

void TreeInsert(DataFile& file, uint8_t* record, CompareFunc compare, RecordNumber n,
                RecordNumber& inserted) {
  std::vector<uint8_t> work = RecordBuffer(file);
  UpdateGuard update(file, kTreeCacheSlots);
  if (!update.Granted()) return;
  TreeHeader header;
  ReadTreeHeader(file, header);
  RecordNumber node = 0, parent = 0;
  uint8_t result = 0;
  TreeSearch(file, record, compare, node, parent, result);
  if (result == Found) {
    inserted = 0;
    return;
  }
  SetLeftLink(record, 0);
  SetRightLink(record, 0);
  if (n == 0) AllocateRecord(file, n);
  WriteRecord(file, n, record);
  if (node != 0) {
    ReadRecord(file, node, work.data());
    if (result == GoLeft) {
      SetLeftLink(work.data(), n);
    } else {
      SetRightLink(work.data(), n);
    }
    WriteRecord(file, node, work.data());
  } else {
    header.SetRoot(n);
  }
  header.SetNodeCount(header.NodeCount() + 1);
  WriteTreeHeader(file, header);
  inserted = n;
}

bool TreeDelete(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber* removed) {
  std::vector<uint8_t> a = RecordBuffer(file);
  std::vector<uint8_t> b = RecordBuffer(file);
  UpdateGuard update(file, kTreeCacheSlots);
  if (!update.Granted()) return false;
  TreeHeader header;
  ReadTreeHeader(file, header);
  RecordNumber d = 0, p = 0;
  uint8_t result = 0;
  TreeSearch(file, key, compare, d, p, result);
  if (result != Found) return false;

  LinkWalk walk(file, "tree deletion");
  const RecordNumber l = LeftLink(key);
  const RecordNumber r = RightLink(key);
  walk.Check(l, d);
  walk.Check(r, d);

  // Puts x where d hung under its parent, reading the parent into buffer.
  auto replaceInParent = [&](RecordNumber x, std::vector<uint8_t>& buffer) {
    if (p == 0) {
      header.SetRoot(x);
      return;
    }
    ReadRecord(file, p, buffer.data());
    if (LeftLink(buffer.data()) == d) {
      SetLeftLink(buffer.data(), x);
    } else {
      SetRightLink(buffer.data(), x);
    }
    WriteRecord(file, p, buffer.data());
  };

  if (l == 0 || r == 0) {
    // A leaf (l + r is 0) or one child.
    replaceInParent(l + r, a);
  } else {
    // Two children: the in-order predecessor, the rightmost record of the left
    // subtree, takes d's place.
    RecordNumber s = l, sp = d;
    walk.Step();
    ReadRecord(file, s, a.data());
    while (RightLink(a.data()) != 0) {
      walk.Check(RightLink(a.data()), s);
      walk.Step();
      sp = s;
      s = RightLink(a.data());
      ReadRecord(file, s, a.data());
    }
    walk.Check(LeftLink(a.data()), s);
    if (sp != d) {
      // The predecessor's left subtree takes its place under its parent.
      ReadRecord(file, sp, b.data());
      SetRightLink(b.data(), LeftLink(a.data()));
      WriteRecord(file, sp, b.data());
    }
    SetRightLink(a.data(), r);
    if (s != l) SetLeftLink(a.data(), l);
    WriteRecord(file, s, a.data());
    replaceInParent(s, b);
  }
  header.SetNodeCount(header.NodeCount() - 1);
  WriteTreeHeader(file, header);
  if (removed != nullptr) *removed = d;
  return true;
}

}  // namespace datafile
