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
  Refused,      // another node held the header lock through every attempt
};

struct WalkResult {
  WalkStop stop = WalkStop::Done;
  // For LinkOutside: the record holding the link (0 for the start) and its target.
  RecordNumber from = 0;
  RecordNumber to = 0;
  // A fatal condition that ended the walk (no record that could not be read is
  // visited), one pending before it began, or for Refused the refused lock.
  Status status;
};

// Called once per record in key order with the record's number and its bytes
// (recordSize of them); returns false to stop the walk.
using WalkVisitor = std::function<bool(RecordNumber n, const uint8_t* record)>;

// Walks the subtree rooted at root (0: nothing) of file in key order, reading each
// record through ReadRecord (through the cache when an update holds one). A record
// whose left subtree was walked is read again before its visit, as a walk sharing
// one buffer does. The record count is taken again before a link beyond it is
// judged, so records another node appended meanwhile are followed.
//
// With compare (root must then be the tree's root, which each turn reads again)
// and outside this process's own update, the walk reads in turns of kWalkTurn
// records (more where finding the way back from the root cost more reads than
// that), each under the header lock, so no other node's update is half done in
// what it reads; visit runs after each turn has let the lock go. Every turn
// starts again from the root with the first key after the last one visited:
// whatever other nodes change between turns, no key is visited twice or out of
// order, and a key the tree holds throughout the walk is visited. A lock refused
// through all its attempts (the LOCK report has been made) ends the walk with
// Refused.
inline constexpr int kWalkTurn = 256;
[[nodiscard]] WalkResult WalkInOrder(DataFile& file, RecordNumber root, const WalkVisitor& visit,
                                     CompareFunc compare = nullptr);

}  // namespace datafile
