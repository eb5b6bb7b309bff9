// The name tables: the hash of a name field and the slots laid out by linear
// probing in the order records were added.
#include "xref/name_table.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace xref {

uint64_t NameHash(const uint8_t* field) {
  const int length = std::min<int>(field[0], bbs::NameLength);
  // The characters in four words, zero past the length (the bytes after a name
  // are not part of it), each word mixed in with a multiply.
  std::array<uint8_t, 32> text{};
  std::memcpy(text.data(), field + 1, static_cast<size_t>(length));
  uint64_t hash = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(length + 1);
  for (int at = 0; at < 32; at += 8) {
    uint64_t word = 0;
    for (int k = 7; k >= 0; --k) word = word << 8 | text[static_cast<size_t>(at + k)];
    hash = (hash ^ word) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 29;
  }
  // A final mix, so that the low bits (the first slot) depend on every character.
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
