// Integrity checker for tree files, shared by the tests and the integrity tools:
// a valid search tree, a node count equal to the reachable records, a free list
// that is a chain of free records, and every record in exactly one of the two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/shared_file.h"
#include "datafile/tree.h"

namespace datafile {

struct IntegrityReport {
  bool ok = true;
  std::vector<std::string> faults;  // one line per fault, naming record numbers
  int32_t recordCount = 0;
  int32_t treeRecords = 0;            // reachable from the root
  int32_t freeRecords = 0;            // on the free list
  std::vector<RecordNumber> inOrder;  // tree records in key order
};

// Reads the open file directly (no lock, no cache) and checks it. A fatal
// condition while reading (status, or the pending failure) ends the check: the
// report is not ok and its last fault is the condition's line.
IntegrityReport CheckTreeFile(DataFile& file, CompareFunc compare, Status* status = nullptr);

}  // namespace datafile
