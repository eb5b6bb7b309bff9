// Rebuilding a tree file whose tree or free list is damaged in shape (a link
// outside the file, a record reached twice, keys out of order, a circle, a tree
// record marked free) from its records themselves: every record in use goes
// into a new balanced tree, every record marked free onto a new free list. Only
// links, free markers and the two headers' root, node count and free-list head
// are written; every other byte stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "datafile/check.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"

namespace datafile {

// One write of a rebuild: bytes at a byte position of the file.
struct RebuildWrite {
  int32_t position = 0;
  std::vector<uint8_t> bytes;
};

// A record in use whose key another record in use holds as well: the tree keeps
// one of them (the one the damaged tree reaches, else the lower number) and the
// other goes onto the free list, its bytes after the free marker left as they
// are, so that it can still be read back by hand.
struct DroppedDuplicate {
  RecordNumber dropped = 0;
  RecordNumber kept = 0;
};

// What a rebuild of one image does.
struct RebuildPlan {
  bool possible = false;
  std::string refusal;  // why not, when not possible
  int32_t treeRecords = 0;
  int32_t freeRecords = 0;
  std::vector<DroppedDuplicate> duplicates;
  // Records the damaged tree reached although marked free: they go onto the free
  // list (the status byte is not the rebuild's to change).
  std::vector<RecordNumber> freedFromTree;
  // In this order: record links, free markers, then the file header and the tree
  // header. Records whose links and markers are already right are not written.
  std::vector<RebuildWrite> writes;
};

// Plans the rebuild of an image of a whole tree file (bytes from offset 0).
// Refused only when the header geometry leaves no records to read (see
// CheckTreeImage). Memory: a few words per record beside the image.
RebuildPlan PlanRebuild(std::span<const uint8_t> image, CompareFunc compare,
                        uint16_t minimumRecordSize);

// Puts plan's writes into image (a scratch copy, for dry runs and tests).
void ApplyRebuild(const RebuildPlan& plan, std::span<uint8_t> image);

// What RebuildTreeFile did.
struct RebuildOutcome {
  FileCheck found;  // the check of the file as read under the lock
  RebuildPlan plan;
  bool needed = false;   // the file was damaged beyond lost records and the count
  bool written = false;  // the plan reached the file
  std::string refusal;   // why nothing was written although needed
};

// Hands the image about to be rebuilt to the caller, which must keep a copy (the
// backup) before anything is written; false with a message stops the rebuild.
using KeepBackup = std::function<bool(std::span<const uint8_t> image, std::string& message)>;

// Rebuilds an open tree file under its header lock when its check finds damage
// beyond lost records and a wrong node count: the image is read and checked,
// the plan made, backup given the image, and only then are the writes made, in
// the plan's order, all under the one hold of the lock. With dryRun nothing is
// written and backup is not called. A process killed part-way has changed no
// record's use but a second copy's (now marked free), so a second rebuild
// finishes the work.
RebuildOutcome RebuildTreeFile(DataFile& file, CompareFunc compare, uint16_t minimumRecordSize,
                               bool dryRun, const KeepBackup& backup);

}  // namespace datafile
