// The bounded in-order walk of a tree file: an explicit stack of the records whose
// left subtrees are being walked, and a visit budget of one per record of the file.
#include "datafile/walk.h"

#include <array>
#include <utility>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/internal.h"

namespace datafile {

namespace {

WalkResult Walk(DataFile& file, RecordNumber root, const WalkVisitor& visit, CompareFunc compare) {
  WalkResult result;
  ReadProbe probe(file);
  const bool mended = compare != nullptr && file.updateDepth == 0;
  int32_t count = KnownRecordCount(file);
  // A link beyond the count may be a record another node appended meanwhile.
  auto inFile = [&](RecordNumber from, RecordNumber to) {
    if (to >= 1 && to <= count) return true;
    if (to > count) count = RecordCount(file);
    if (to >= 1 && to <= count) return true;
    result = {WalkStop::LinkOutside, from, to, {}};
    return false;
  };

  // Each entry: a record whose left subtree is being walked, and whether it had
  // one (the record is read again only then).
  std::vector<std::pair<RecordNumber, bool>> path;
  std::array<uint8_t, kMaxRecordSize> record{};
  // The last record visited: after a restart only keys beyond it are visited
  // (before one, the links alone decide, whatever order the keys are in).
  std::array<uint8_t, kMaxRecordSize> last{};
  bool visitedAny = false;
  bool resumed = false;
  int64_t visits = 0;
  RecordNumber from = 0;
  RecordNumber next = root;
  // A doubtful step starts the walk again from the root when the retry policy
  // (shared_file.h) says so; false when the step must stand.
  ForeignUpdateRetry retry(file.file, probe);
  auto restart = [&](bool fault) {
    if (!mended || !retry.Again(fault)) return false;
    result = WalkResult{};
    path.clear();
    visits = 0;
    from = 0;
    resumed = visitedAny;
    return TreeRoot(file, next).IsOk();
  };
  for (;;) {
    while (next != 0) {
      if (!inFile(from, next)) {
        if (restart(true)) continue;
        return result;
      }
      if (++visits > count) {
        if (restart(true)) continue;
        result.stop = WalkStop::Loop;
        return result;
      }
      // A record that could not be read is never visited.
      if (!ReadRecord(file, next, record.data()).IsOk()) return result;
      if (mended && NodeStatus(record.data()) == kFreeStatus && restart(false)) continue;
      RecordNumber left = LeftLink(record.data());
      from = next;
      if (resumed && ToComparison(compare(last.data(), record.data())) != Comparison::GoLeft) {
        // At or before the last key visited: only its right subtree is left.
        next = RightLink(record.data());
        continue;
      }
      path.emplace_back(next, left != 0);
      next = left;
    }
    if (path.empty()) return result;
    auto [node, hadLeft] = path.back();
    path.pop_back();
    if (hadLeft) {
      if (!ReadRecord(file, node, record.data()).IsOk()) return result;
      if (mended && NodeStatus(record.data()) == kFreeStatus && restart(false)) continue;
    }
    if (mended) {
      // A key not beyond the last one: a record met twice through links being
      // rewritten, or a file out of order.
      if (visitedAny && ToComparison(compare(last.data(), record.data())) != Comparison::GoLeft &&
          restart(false)) {
        continue;
      }
      last = record;
      visitedAny = true;
    }
    if (!visit(node, record.data())) {
      result.stop = WalkStop::Stopped;
      return result;
    }
    from = node;
    next = RightLink(record.data());
  }
}

}  // namespace

WalkResult WalkInOrder(DataFile& file, RecordNumber root, const WalkVisitor& visit,
                       CompareFunc compare) {
  WalkResult result = Walk(file, root, visit, compare);
  result.status = Outcome(file);
  return result;
}

}  // namespace datafile
