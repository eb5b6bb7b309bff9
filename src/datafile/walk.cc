// The bounded in-order walk of a tree file: an explicit stack of the records whose
// left subtrees are being walked, and a visit budget of one per record of the file.
// Beside other nodes the walk reads in turns under the header lock and resumes
// each turn by key, never by record: a record number seen in one turn may hold
// another key, or none, by the next.
#include "datafile/walk.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/internal.h"

namespace datafile {

namespace {

// Walks the subtree at start in link order. With after, records whose keys are
// not beyond it are passed by on the way down to the first visit (only their
// right subtrees can hold later keys): a walk resumed by key from the root. In a
// sound tree all that follows lies beyond after; in a file out of order the
// links alone decide from there, as in any walk. reads counts the records read
// on the way down, passed by or not.
WalkResult WalkLinks(DataFile& file, RecordNumber start, const uint8_t* after, CompareFunc compare,
                     const WalkVisitor& visit, int64_t& reads) {
  WalkResult result;
  int32_t count = KnownRecordCount(file);
  // A link beyond the count may be a record another node appended meanwhile.
  auto inFile = [&](RecordNumber from, RecordNumber to) {
    if (to >= 1 && to <= count) return true;
    // A failed size query gives 0 and stays pending: the walk stops at this link.
    if (to > count) static_cast<void>(RecordCount(file, count));
    if (to >= 1 && to <= count) return true;
    result = {WalkStop::LinkOutside, from, to, {}};
    return false;
  };
  // Each entry: a record whose left subtree is being walked, and whether it had
  // one (the record is read again only then).
  std::vector<std::pair<RecordNumber, bool>> path;
  std::array<uint8_t, kMaxRecordSize> record{};
  reads = 0;
  RecordNumber from = 0;
  RecordNumber next = start;
  for (;;) {
    while (next != 0) {
      if (!inFile(from, next)) return result;
      if (++reads > count) {
        result.stop = WalkStop::Loop;
        return result;
      }
      // A record that could not be read is never visited.
      if (!ReadRecord(file, next, record.data()).IsOk()) return result;
      from = next;
      if (after != nullptr && ToComparison(compare(after, record.data())) != Comparison::GoLeft) {
        next = RightLink(record.data());
        continue;
      }
      RecordNumber left = LeftLink(record.data());
      path.emplace_back(next, left != 0);
      next = left;
    }
    if (path.empty()) return result;
    auto [node, hadLeft] = path.back();
    path.pop_back();
    if (hadLeft && !ReadRecord(file, node, record.data()).IsOk()) return result;
    if (Failed(file)) return result;
    after = nullptr;
    if (!visit(node, record.data())) {
      result.stop = WalkStop::Stopped;
      return result;
    }
    from = node;
    next = RightLink(record.data());
  }
}

WalkResult Walk(DataFile& file, RecordNumber root, const WalkVisitor& visit, CompareFunc compare) {
  if (compare == nullptr || file.updateDepth > 0) {
    // Inside this process's own update no other node can be writing; without a
    // key order there is nothing to resume by.
    ReadProbe probe(file);
    int64_t reads = 0;
    return WalkLinks(file, root, nullptr, compare, visit, reads);
  }
  const size_t size = file.recordSize;
  // The records of one turn, copied out so that visit runs with the lock let go.
  std::vector<RecordNumber> numbers;
  std::vector<uint8_t> records;
  // The last key visited; turns after the first resume beyond it.
  std::vector<uint8_t> last(size, 0);
  bool visitedAny = false;
  // Every visit of a sound tree is a record of the file: more is a circle.
  int64_t visited = 0;
  for (;;) {
    numbers.clear();
    records.clear();
    if (Status begun = BeginUpdate(file, 0); !begun.IsOk()) {
      return WalkResult{WalkStop::Refused, 0, 0, begun};
    }
    // The root as of this turn: the caller's copy may be stale.
    // A turn visits at least as many records as it read to find its way back
    // (on a tree as deep as a chain that is most of the file), so the walk
    // costs at most about three reads per record whatever the tree's shape.
    int64_t reads = 0;
    RecordNumber turnRoot = 0;
    // A failed read leaves a root of 0, and the failure is met after the turn.
    static_cast<void>(TreeRoot(file, turnRoot));
    WalkResult turn = WalkLinks(
        file, turnRoot, visitedAny ? last.data() : nullptr, compare,
        [&](RecordNumber n, const uint8_t* record) {
          numbers.push_back(n);
          records.insert(records.end(), record, record + size);
          const auto taken = static_cast<int64_t>(numbers.size());
          return taken < kWalkTurn || 2 * taken < reads;
        },
        reads);
    const int32_t count = KnownRecordCount(file);
    // A failed unlock has been reported; the turn's records stand.
    static_cast<void>(EndUpdate(file));
    if (Failed(file)) return WalkResult{};
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (++visited > count) return WalkResult{WalkStop::Loop, 0, 0, {}};
      const uint8_t* record = records.data() + i * size;
      if (!visit(numbers[i], record)) return WalkResult{WalkStop::Stopped, 0, 0, {}};
    }
    if (!numbers.empty()) {
      std::memcpy(last.data(), records.data() + (numbers.size() - 1) * size, size);
      visitedAny = true;
    }
    // A turn cut short by its size goes on; any other end is the walk's.
    if (turn.stop != WalkStop::Stopped) return turn;
  }
}

}  // namespace

WalkResult WalkInOrder(DataFile& file, RecordNumber root, const WalkVisitor& visit,
                       CompareFunc compare) {
  WalkResult result = Walk(file, root, visit, compare);
  if (result.status.IsOk()) result.status = Outcome(file);
  return result;
}

}  // namespace datafile
