// The bounded in-order walk of a tree file: every record of a subtree visited in
// key order through an explicit stack (no recursion, whatever the tree's depth),
// never following a link outside the file or more links than the file has records.
#pragma once

#include <cstdint>
#include <functional>

#include "datafile/shared_file.h"
#include "datafile/tree.h"

namespace datafile {

// Why a walk stopped before its end.
enum class WalkStop : uint8_t {
  Done,         // every record of the subtree was visited
  Stopped,      // the visitor asked to stop
  LinkOutside,  // a link (or the start) names a record outside the file
  Loop,         // more visits than the file has records: the links run in a circle
};

struct WalkResult {
  WalkStop stop = WalkStop::Done;
  // For LinkOutside: the record holding the link (0 for the start) and its target.
  RecordNumber from = 0;
  RecordNumber to = 0;
  // A fatal condition that ended the walk (no record that could not be read is
  // visited), or one pending before it began.
  Status status;
};

// Called once per record in key order with the record's number and its bytes
// (recordSize of them); returns false to stop the walk.
using WalkVisitor = std::function<bool(RecordNumber n, const uint8_t* record)>;

// Walks the subtree rooted at root (0: nothing) of file in key order, reading each
// record through ReadRecord (through the cache when an update holds one). A record
// whose left subtree was walked is read again before its visit, as a walk sharing
// one buffer does. The record count is taken again before a link beyond it is
// judged, so records another node appended meanwhile are followed. One lock check
// serves the whole walk (ReadProbe).
//
// With compare (root must then be the tree's root), a walk outside this process's
// own update that meets a link outside the file, a circle, a record marked free
// or a key not beyond the last one visited while another node is inside an update waits that update
// out and goes on from the root with the first key after the last one visited: no record is visited
// twice, and only a fault that is still there with no update in progress stops
// the walk. (A passing state that hides a subtree without showing any of these
// cannot be told from outside the lock; such a walk may miss those records.)
[[nodiscard]] WalkResult WalkInOrder(DataFile& file, RecordNumber root, const WalkVisitor& visit,
                                     CompareFunc compare = nullptr);

}  // namespace datafile
