// The bounded in-order walk of a tree file: an explicit stack of the records whose
// left subtrees are being walked, and a visit budget of one per record of the file.
#include "datafile/walk.h"

#include <array>
#include <utility>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/tree.h"

namespace datafile {

WalkResult WalkInOrder(DataFile& file, RecordNumber root, const WalkVisitor& visit) {
  WalkResult result;
  int32_t count = RecordCount(file);
  // A link beyond the count may be a record another node appended meanwhile.
  auto inFile = [&](RecordNumber from, RecordNumber to) {
    if (to >= 1 && to <= count) return true;
    if (to > count) count = RecordCount(file);
    if (to >= 1 && to <= count) return true;
    result = {WalkStop::LinkOutside, from, to};
    return false;
  };

  // Each entry: a record whose left subtree is being walked, and whether it had
  // one (the record is read again only then).
  std::vector<std::pair<RecordNumber, bool>> path;
  std::array<uint8_t, kMaxRecordSize> record{};
  int64_t visits = 0;
  RecordNumber from = 0;
  RecordNumber next = root;
  for (;;) {
    while (next != 0) {
      if (!inFile(from, next)) return result;
      if (++visits > count) {
        result.stop = WalkStop::Loop;
        return result;
      }
      ReadRecord(file, next, record.data());
      RecordNumber left = LeftLink(record.data());
      path.emplace_back(next, left != 0);
      from = next;
      next = left;
    }
    if (path.empty()) return result;
    auto [node, hadLeft] = path.back();
    path.pop_back();
    if (hadLeft) ReadRecord(file, node, record.data());
    if (!visit(node, record.data())) {
      result.stop = WalkStop::Stopped;
      return result;
    }
    from = node;
    next = RightLink(record.data());
  }
}

}  // namespace datafile
