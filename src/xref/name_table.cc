// The name tables: the hash of a name field and the slots laid out by linear
// probing in the order records were added.
#include "xref/name_table.h"

#include <algorithm>

namespace xref {

uint64_t NameHash(const uint8_t* field) {
  int length = std::min<int>(field[0], bbs::NameLength);
  uint64_t hash = 14695981039346656037ull ^ static_cast<uint64_t>(length);
  for (int i = 1; i <= length; ++i) {
    hash ^= field[i];
    hash *= 1099511628211ull;
  }
  // A final mix, so that the low bits (the bucket) depend on every character.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

void NameTable::Add(uint64_t hash, bbs::RecordNumber n) {
  if (sealed_) {
    lateHashes_.push_back(hash);
    lateNumbers_.push_back(n);
    return;
  }
  pendingHashes_.push_back(hash);
  pendingNumbers_.push_back(n);
}

void NameTable::Seal() {
  sealed_ = true;
  const size_t count = pendingHashes_.size();
  if (count > 0) {
    size_t slots = 2;
    while (slots < 2 * count) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, 0);
    // In the order added: records of one hash then lie along its run of slots
    // in that order.
    for (size_t i = 0; i < count; ++i) {
      const uint64_t hash = pendingHashes_[i];
      uint64_t at = hash & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = (hash >> 32 << 32) | static_cast<uint32_t>(pendingNumbers_[i]);
    }
  }
  std::vector<uint64_t>().swap(pendingHashes_);
  std::vector<bbs::RecordNumber>().swap(pendingNumbers_);
}

}  // namespace xref
