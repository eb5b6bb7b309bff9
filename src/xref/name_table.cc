// The name tables: the hash of a name field and the bucketed layout (a counting
// sort by bucket that keeps the order records were added in).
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
  size_t count = pendingHashes_.size();
  size_t buckets = 1;
  while (buckets < count) buckets *= 2;
  mask_ = buckets - 1;
  offsets_.assign(buckets, 0);
  tags_.resize(count);
  numbers_.resize(count);
  // offsets_[b] first counts bucket b, then holds its end; placing the records
  // from the last one down leaves it at the bucket's start.
  for (uint64_t hash : pendingHashes_) ++offsets_[hash & mask_];
  uint32_t end = 0;
  for (uint32_t& offset : offsets_) {
    end += offset;
    offset = end;
  }
  for (size_t i = count; i-- > 0;) {
    uint32_t at = --offsets_[pendingHashes_[i] & mask_];
    tags_[at] = static_cast<uint32_t>(pendingHashes_[i] >> 32);
    numbers_[at] = pendingNumbers_[i];
  }
  std::vector<uint64_t>().swap(pendingHashes_);
  std::vector<bbs::RecordNumber>().swap(pendingNumbers_);
}

}  // namespace xref
