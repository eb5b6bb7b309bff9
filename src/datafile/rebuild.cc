// Rebuilding the tree and the free list of a tree file from its records.
//
// What is read and written (layouts in tree.cc and file_header.cc):
//   | bytes                        | read for                 | written          |
//   |------------------------------|--------------------------|------------------|
//   | FileHeader 2..7              | the record geometry      | never            |
//   | FileHeader 8..11 (free head) | -                        | first free record|
//   | TreeHeader 0..3, 8..11       | the old root             | root, node count |
//   | record byte 0 (status)       | in use or free (255)     | 255, only for a  |
//   |                              |                          | dropped duplicate|
//   | record bytes 1..8 (links)    | what the old tree reaches| tree records     |
//   | record bytes 2..5 (free link)| -                        | free records     |
//   | everything else              | the keys                 | never            |
//
// Invariants of the result:
//   1. Every record whose status is not 255 is in the tree, unless another
//      record in use holds the same key (then one is kept, the other is a named
//      duplicate on the free list); every record marked 255 is on the free list.
//   2. The tree is balanced: the middle of each key range is the root of its
//      subtree, so its height is about log2 of the record count.
//   3. The free list runs in ascending record numbers.
//   4. The node count is the number of tree records.
// The plan keeps a few words per record beside the image; sorting the records
// by key is the only step above linear.
#include "datafile/rebuild.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "datafile/byte_order.h"
#include "datafile/file_header.h"
#include "datafile/internal.h"

namespace datafile {

namespace {

class Planner {
 public:
  Planner(std::span<const uint8_t> image, CompareFunc compare, const FileCheck& check,
          RebuildPlan& plan)
      : image_(image), compare_(compare), check_(check), plan_(plan) {}

  void Run() {
    const int32_t count = check_.recordCount;
    MarkReached();
    std::vector<RecordNumber> inUse, freed;
    for (RecordNumber n = 1; n <= count; ++n) {
      if (Record(n)[0] == kFreeStatus) {
        freed.push_back(n);
        if (reached_[n]) plan_.freedFromTree.push_back(n);
      } else {
        inUse.push_back(n);
      }
    }
    // Stable: records of equal keys stay in record order.
    std::stable_sort(inUse.begin(), inUse.end(),
                     [&](RecordNumber a, RecordNumber b) { return Compare(a, b) == 0; });
    std::vector<RecordNumber> tree;
    for (size_t i = 0; i < inUse.size();) {
      size_t end = i + 1;
      while (end < inUse.size() && Compare(inUse[i], inUse[end]) == 1) ++end;
      size_t keep = i;
      for (size_t j = i; j < end; ++j) {
        if (reached_[inUse[j]]) {
          keep = j;
          break;
        }
      }
      tree.push_back(inUse[keep]);
      for (size_t j = i; j < end; ++j) {
        if (j == keep) continue;
        plan_.duplicates.push_back({inUse[j], inUse[keep]});
        freed.push_back(inUse[j]);
      }
      i = end;
    }
    std::sort(freed.begin(), freed.end());
    plan_.treeRecords = static_cast<int32_t>(tree.size());
    plan_.freeRecords = static_cast<int32_t>(freed.size());

    // The writes go in this order: links, free markers, headers.
    const RecordNumber root = Link(tree, 0, tree.size());
    for (size_t i = 0; i < freed.size(); ++i) {
      const RecordNumber n = freed[i];
      const RecordNumber next = i + 1 < freed.size() ? freed[i + 1] : 0;
      const uint8_t* record = Record(n);
      if (record[0] == kFreeStatus && GetI32(record + 2) == next) continue;
      std::vector<uint8_t> marker(record, record + kFreeMarkerSize);
      marker[0] = kFreeStatus;
      PutI32(marker.data() + 2, next);
      plan_.writes.push_back({Position(n), std::move(marker)});
    }

    FileHeader header;
    std::copy_n(image_.begin(), header.bytes.size(), header.bytes.begin());
    const RecordNumber head = freed.empty() ? 0 : freed.front();
    if (header.FreeHead() != head) {
      header.SetFreeHead(head);
      plan_.writes.push_back({0, {header.bytes.begin(), header.bytes.end()}});
    }
    TreeHeader treeHeader;
    std::copy_n(image_.begin() + kTreeHeaderPosition, treeHeader.bytes.size(),
                treeHeader.bytes.begin());
    if (treeHeader.Root() != root || treeHeader.NodeCount() != plan_.treeRecords) {
      treeHeader.SetRoot(root);
      treeHeader.SetNodeCount(plan_.treeRecords);
      plan_.writes.push_back(
          {kTreeHeaderPosition, {treeHeader.bytes.begin(), treeHeader.bytes.end()}});
    }
  }

 private:
  const uint8_t* Record(RecordNumber n) const { return image_.data() + Position(n); }
  int32_t Position(RecordNumber n) const {
    return check_.firstRecordOffset + (n - 1) * static_cast<int32_t>(check_.recordSize);
  }
  bool InRange(RecordNumber n) const { return n >= 1 && n <= check_.recordCount; }

  // Results outside 0..2 count as "after", as the tree operations take them.
  uint8_t Compare(RecordNumber key, RecordNumber stored) const {
    uint8_t result = compare_(Record(key), Record(stored));
    return result > 2 ? 2 : result;
  }

  // Every record the damaged tree reaches, each entered once, links outside the
  // file not followed: the records a search may find today.
  void MarkReached() {
    reached_.assign(static_cast<size_t>(check_.recordCount) + 1, false);
    std::vector<RecordNumber> stack;
    if (InRange(check_.root)) stack.push_back(check_.root);
    while (!stack.empty()) {
      RecordNumber n = stack.back();
      stack.pop_back();
      if (reached_[n]) continue;
      reached_[n] = true;
      for (RecordNumber next : {LeftLink(Record(n)), RightLink(Record(n))}) {
        if (InRange(next) && !reached_[next]) stack.push_back(next);
      }
    }
  }

  // Links tree[from, to) (in key order) as a balanced subtree; its root, 0 when
  // empty. The depth of the recursion is the height of the new tree.
  RecordNumber Link(const std::vector<RecordNumber>& tree, size_t from, size_t to) {
    if (from >= to) return 0;
    const size_t middle = from + (to - from) / 2;
    const RecordNumber n = tree[middle];
    const RecordNumber left = Link(tree, from, middle);
    const RecordNumber right = Link(tree, middle + 1, to);
    const uint8_t* record = Record(n);
    if (LeftLink(record) != left || RightLink(record) != right) {
      std::vector<uint8_t> links(8);
      PutI32(links.data(), left);
      PutI32(links.data() + 4, right);
      plan_.writes.push_back({Position(n) + 1, std::move(links)});
    }
    return n;
  }

  std::span<const uint8_t> image_;
  CompareFunc compare_;
  const FileCheck& check_;
  RebuildPlan& plan_;
  std::vector<bool> reached_;
};

}  // namespace

RebuildPlan PlanRebuild(std::span<const uint8_t> image, CompareFunc compare,
                        uint16_t minimumRecordSize) {
  RebuildPlan plan;
  const FileCheck check = CheckTreeImage(image, compare, minimumRecordSize);
  if (!check.readable) {
    plan.refusal = check.findings.empty() ? std::string("the header cannot be read")
                                          : check.findings.front().text;
    plan.refusal += "; without the record geometry there are no records to rebuild from";
    return plan;
  }
  Planner(image, compare, check, plan).Run();
  plan.possible = true;
  return plan;
}

void ApplyRebuild(const RebuildPlan& plan, std::span<uint8_t> image) {
  for (const RebuildWrite& w : plan.writes) {
    std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + w.position);
  }
}

RebuildOutcome RebuildTreeFile(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                               bool dryRun, const KeepBackup& backup) {
  RebuildOutcome outcome;
  if (!RequireOpen(file)) return outcome;
  // The check, the backup and every write happen under this one hold of the
  // lock: no node's update can fall between them.
  platform::ByteImage image;
  if (!BeginCheckedUpdate(file, compare, minimumRecordSize, image, outcome.found)) {
    outcome.refusal = "the header lock could not be taken; nothing written";
    return outcome;
  }
  outcome.needed = !Failed(file) && !outcome.found.Clean() && !outcome.found.AllocationOnly();
  if (outcome.needed) {
    outcome.plan = PlanRebuild(image, compare, minimumRecordSize);
    std::string message;
    if (!outcome.plan.possible) {
      outcome.refusal = outcome.plan.refusal + "; nothing written";
    } else if (!dryRun && !backup(image, message)) {
      outcome.refusal = "no backup could be taken (" + message + "); nothing written";
    } else if (!dryRun) {
      for (const RebuildWrite& w : outcome.plan.writes) {
        if (!WriteAt(file.file, w.bytes.data(), w.position, static_cast<uint16_t>(w.bytes.size()))
                 .IsOk()) {
          break;
        }
        if (w.position == 0)
          std::copy_n(w.bytes.begin(), file.header.bytes.size(), file.header.bytes.begin());
      }
      outcome.written = !Failed(file);
    }
  }
  // A failed write-back cannot happen (no cache); a failed unlock has been reported.
  static_cast<void>(EndUpdate(file));
  return outcome;
}

}  // namespace datafile
