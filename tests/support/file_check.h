// The one place where tests turn the structured check of a tree file into fault
// kinds (orphan, node-count, out-of-order, ...) and the keys it reached, so that
// every fault test classifies damage the same way the tarnwickctl check does.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datafile/check.h"
#include "datafile/file_header.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "support/bbs/test_installation.h"
#include "support/tree_keys.h"

namespace fixture {

// The records of file, its size query expected to succeed.
inline int32_t RecordsOf(datafile::DataFile& file) {
  int32_t count = -1;
  EXPECT_TRUE(datafile::RecordCount(file, count).IsOk());
  return count;
}

// The root of file's tree, its read expected to succeed.
inline datafile::RecordNumber RootOf(datafile::DataFile& file) {
  datafile::RecordNumber root = 0;
  EXPECT_TRUE(datafile::TreeRoot(file, root).IsOk());
  return root;
}

struct FileCheck {
  datafile::FileCheck found;        // the check itself, records and counts included
  std::set<std::string> kinds;      // kind names of the findings; empty when clean
  std::vector<std::string> faults;  // one "kind: text" line per finding
  std::vector<std::string> keys;    // keys of the tree records in tree order
  bool Valid() const { return found.Clean(); }
};

// Keys of damaged records may carry any length byte; like the BBS's own name
// comparison, at most this many characters are read from either record.
constexpr int kCheckedKeyLength = 25;

inline uint8_t CompareCheckedKeys(const uint8_t* key, const uint8_t* stored) {
  int a = key[kKeyOffset] < kCheckedKeyLength ? key[kKeyOffset] : kCheckedKeyLength;
  int b = stored[kKeyOffset] < kCheckedKeyLength ? stored[kKeyOffset] : kCheckedKeyLength;
  for (int i = 1; i <= a && i <= b; ++i) {
    uint8_t x = key[kKeyOffset + i], y = stored[kKeyOffset + i];
    if (x != y) return x < y ? 0 : 2;
  }
  if (a == b) return 1;
  return a < b ? 0 : 2;
}

// The smallest record the comparison of keys at keyOffset may read.
inline uint16_t CheckedRecordSize(size_t keyOffset) {
  return static_cast<uint16_t>(keyOffset + 1 + kCheckedKeyLength);
}

// Sorts the findings on image into kinds; the keys are the length-prefixed texts
// at keyOffset that compare orders.
inline FileCheck CheckImage(std::span<const uint8_t> image, datafile::FileCheck found,
                            size_t keyOffset) {
  FileCheck check;
  check.found = std::move(found);
  for (const datafile::Finding& f : check.found.findings) {
    check.kinds.insert(datafile::FindingKindName(f.kind));
    check.faults.push_back(std::string(datafile::FindingKindName(f.kind)) + ": " + f.text);
  }
  if (check.found.findingsCut) check.kinds.insert("findings-cut");
  for (datafile::RecordNumber n : check.found.inOrder) {
    const size_t at = static_cast<size_t>(check.found.firstRecordOffset) +
                      static_cast<size_t>(n - 1) * check.found.recordSize + keyOffset;
    const size_t length = at < image.size() ? image[at] : 0;
    check.keys.push_back(keyOffset + length < check.found.recordSize
                             ? std::string(reinterpret_cast<const char*>(&image[at + 1]), length)
                             : std::string("?"));
  }
  return check;
}

// Checks the open file as it is on disk, read whole under its header lock.
inline FileCheck CheckFile(datafile::DataFile& file,
                           datafile::CompareFunc compare = CompareCheckedKeys,
                           size_t keyOffset = kKeyOffset) {
  std::vector<datafile::FileCheck> found;
  std::vector<platform::ByteImage> images;
  if (!datafile::CheckOpenTreeFiles({{&file, compare, CheckedRecordSize(keyOffset)}}, found,
                                    &images)) {
    return CheckImage({}, datafile::UnreadableCheck("header lock refused"), keyOffset);
  }
  return CheckImage(images.front(), std::move(found.front()), keyOffset);
}

// Checks the file at path as tarnwickctl does: header geometry first, then the
// whole file read under its header lock.
inline FileCheck CheckFileAt(const std::string& path,
                             datafile::CompareFunc compare = CompareCheckedKeys,
                             size_t keyOffset = kKeyOffset) {
  platform::ByteImage image;
  datafile::FileCheck found = datafile::CheckTreeFileAt(
      testbbs::Engine(), platform::Text(path), compare, CheckedRecordSize(keyOffset), &image);
  return CheckImage(image, std::move(found), keyOffset);
}

}  // namespace fixture
