// The one place where tests turn the integrity checker's findings on a tree file
// into fault kinds (orphan, node-count, out-of-order, ...), so that every fault
// test classifies damage the same way and a new checker is swapped in here alone.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "datafile/file_header.h"
#include "datafile/integrity.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
#include "support/tree_keys.h"

namespace fixture {

struct FileCheck {
  std::set<std::string> kinds;      // empty: the checker found nothing wrong
  std::vector<std::string> faults;  // the checker's own lines
  std::vector<std::string> keys;    // keys of the tree records in tree order
  bool Valid() const { return kinds.empty(); }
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

// Kind of one fault line; intree tells whether the record a link was read from
// is a tree record (a link into the tree from one is the tree reaching a record
// twice, from the free list it is a free record that is also in the tree).
inline std::string FaultKind(const std::string& fault, const std::set<int32_t>& intree) {
  auto has = [&](const char* text) { return fault.find(text) != std::string::npos; };
  if (has("neither in the tree nor on the free list")) return "orphan";
  if (has("the header counts")) return "node-count";
  if (has("in the tree but marked free")) return "tree-record-free";
  if (has("does not sort after")) return "out-of-order";
  if (has("on the free list but not marked free")) return "free-not-marked";
  if (has(", outside the ")) return "link-outside";
  if (has("which is already on the free list")) return "free-cycle";
  if (has("which is already in the tree")) {
    int32_t from = 0;
    if (fault.rfind("record ", 0) == 0) from = std::stoi(fault.substr(7));
    return from != 0 && intree.count(from) != 0 ? "reached-twice" : "free-in-tree";
  }
  return "other";
}

// Checks the open file straight from disk and sorts what is wrong into kinds;
// the keys are the length-prefixed texts at keyOffset that compare orders.
inline FileCheck CheckFile(datafile::DataFile& file,
                           datafile::CompareFunc compare = CompareCheckedKeys,
                           size_t keyOffset = kKeyOffset) {
  datafile::IntegrityReport report = datafile::CheckTreeFile(file, compare);
  FileCheck check;
  std::set<int32_t> intree(report.inOrder.begin(), report.inOrder.end());
  for (const std::string& fault : report.faults) {
    check.faults.push_back(fault);
    check.kinds.insert(FaultKind(fault, intree));
  }
  std::vector<uint8_t> record(file.recordSize);
  for (datafile::RecordNumber n : report.inOrder) {
    datafile::ReadAt(file.file, record.data(), datafile::RecordPosition(file, n), file.recordSize);
    const size_t length = record[keyOffset];
    check.keys.push_back(
        keyOffset + length < file.recordSize
            ? std::string(reinterpret_cast<const char*>(&record[keyOffset + 1]), length)
            : std::string("?"));
  }
  return check;
}

}  // namespace fixture
