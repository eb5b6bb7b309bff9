// The name tables of the passes: record numbers by the hash of a name, built
// once from one read of a file and then asked in constant time, in place of a
// tree search per record. A table answers with candidates only (records whose
// name has the same hash); the caller confirms a candidate on the record itself.
// The layout is two flat arrays bucketed by the hash's low bits, 8 bytes per
// record plus 4 per bucket, so that a table of a million names stays near 12 MB.
#pragma once

#include <cstdint>
#include <vector>

#include "bbs/records.h"

namespace xref {

// The hash of a name field as the key comparison sees it: the length byte
// (clamped to NameLength) and that many characters from field on.
uint64_t NameHash(const uint8_t* field);

class NameTable {
 public:
  // Adds record n under hash; records of one hash are answered in the order
  // added. Adding after Seal goes to a small side list (the records a pass adds).
  void Add(uint64_t hash, bbs::RecordNumber n);
  // Lays the added records out by bucket. Add and Seal throw std::bad_alloc
  // when memory runs out; a pass then goes on without its table.
  void Seal();
  // Calls visit(n) for every record added under hash, in the order added, until
  // visit returns true; true when one did.
  template <typename Visit>
  bool FindIf(uint64_t hash, Visit visit) const {
    if (!offsets_.empty()) {
      uint64_t bucket = hash & mask_;
      uint32_t end =
          bucket + 1 < offsets_.size() ? offsets_[bucket + 1] : static_cast<uint32_t>(tags_.size());
      uint32_t tag = static_cast<uint32_t>(hash >> 32);
      for (uint32_t at = offsets_[bucket]; at < end; ++at) {
        if (tags_[at] == tag && visit(numbers_[at])) return true;
      }
    }
    for (size_t at = 0; at < lateHashes_.size(); ++at) {
      if (lateHashes_[at] == hash && visit(lateNumbers_[at])) return true;
    }
    return false;
  }

 private:
  bool sealed_ = false;
  uint64_t mask_ = 0;
  // Before Seal: the records in the order added.
  std::vector<uint64_t> pendingHashes_;
  std::vector<bbs::RecordNumber> pendingNumbers_;
  // After Seal: bucket b holds entries offsets_[b] up to offsets_[b + 1].
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> tags_;
  std::vector<bbs::RecordNumber> numbers_;
  std::vector<uint64_t> lateHashes_;
  std::vector<bbs::RecordNumber> lateNumbers_;
};

}  // namespace xref
