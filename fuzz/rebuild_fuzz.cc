// Fuzz target of the rebuild: the input bytes as a whole tree file, rebuilt in
// memory with the user file's key order and with the alias file's, as given and
// with the links of its first records bent into circles and shared subtrees.
// Whatever comes in, a file whose geometry can be read must come out passing
// the check, with every record in use kept in the tree unless it was named as a
// second copy of a key the tree keeps, and no byte changed but links, free
// markers and the header's free head, root and node count. Any breach aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bbs/records.h"
#include "bbs/user_files.h"
#include "datafile/byte_order.h"
#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/rebuild.h"
#include "datafile/tree.h"

namespace {

using datafile::RecordNumber;

void Breach(const char* what) {
  std::fprintf(stderr, "rebuild: %s\n", what);
  std::abort();
}

// May byte at change in a rebuild of a file of that geometry?
bool Rebuildable(size_t at, const datafile::FileCheck& c, const std::vector<uint8_t>& before) {
  if (at < 24) return (at >= 8 && at < 16) || at >= 20;
  const size_t first = static_cast<size_t>(c.firstRecordOffset);
  if (at >= first + static_cast<size_t>(c.recordCount) * c.recordSize) return false;
  const size_t inRecord = (at - first) % c.recordSize;
  // A record in use gets new links; a free record or a dropped copy a marker.
  const bool free = before[at - inRecord] == datafile::kFreeStatus;
  return free ? inRecord <= 5 : inRecord <= 8;
}

void RebuildAndJudge(const std::vector<uint8_t>& image, datafile::CompareFunc compare,
                     uint16_t minimum) {
  const datafile::RebuildPlan plan = datafile::PlanRebuild(image, compare, minimum);
  const datafile::FileCheck before = datafile::CheckTreeImage(image, compare, minimum);
  if (plan.possible != before.readable) Breach("refused a file whose geometry is readable");
  if (!plan.possible) {
    if (!plan.writes.empty()) Breach("a refused plan writes");
    return;
  }
  std::vector<uint8_t> rebuilt = image;
  datafile::ApplyRebuild(plan, rebuilt);
  const datafile::FileCheck after = datafile::CheckTreeImage(rebuilt, compare, minimum);
  if (!after.Clean()) Breach("the rebuilt file does not check clean");
  std::vector<bool> inTree(static_cast<size_t>(before.recordCount) + 1, false);
  for (RecordNumber n : after.inOrder) inTree[n] = true;
  std::vector<bool> dropped(inTree.size(), false);
  for (const datafile::DroppedDuplicate& d : plan.duplicates) {
    if (!inTree[d.kept]) Breach("a dropped copy's twin is not in the tree");
    dropped[d.dropped] = true;
  }
  for (RecordNumber n = 1; n <= before.recordCount; ++n) {
    const size_t at = before.firstRecordOffset + static_cast<size_t>(n - 1) * before.recordSize;
    const bool inUse = image[at] != datafile::kFreeStatus;
    if (inUse && !dropped[n] && !inTree[n]) Breach("a record in use was lost");
    if (!inUse && inTree[n]) Breach("a free record went into the tree");
  }
  for (size_t at = 0; at < image.size(); ++at) {
    if (image[at] != rebuilt[at] && !Rebuildable(at, before, image)) {
      Breach("a byte outside links, markers and header fields changed");
    }
  }
}

// The image with the links of its first records bent: a circle back to the
// root and a subtree shared with the root's left child.
std::vector<uint8_t> Bent(std::vector<uint8_t> image, int variant) {
  const datafile::FileCheck c =
      datafile::CheckTreeImage(image, bbs::CompareAliasNames, bbs::MinAliasRecordSize);
  if (!c.readable || c.recordCount == 0) return image;
  const RecordNumber n = 1 + variant % c.recordCount;
  uint8_t* record = image.data() + c.firstRecordOffset + static_cast<size_t>(n - 1) * c.recordSize;
  const uint8_t* root =
      c.root >= 1 && c.root <= c.recordCount
          ? image.data() + c.firstRecordOffset + static_cast<size_t>(c.root - 1) * c.recordSize
          : nullptr;
  if (variant % 2 == 0) {
    datafile::SetLeftLink(record, c.root);
  } else if (root != nullptr) {
    datafile::SetRightLink(record, datafile::LeftLink(root));
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image(data, data + size);
  for (int variant = -1; variant < 4; ++variant) {
    const std::vector<uint8_t> input = variant < 0 ? image : Bent(image, variant);
    RebuildAndJudge(input, bbs::CompareAliasNames, bbs::MinAliasRecordSize);
    RebuildAndJudge(input, bbs::CompareUserNames, bbs::MinUserRecordSize);
  }
  return 0;
}
