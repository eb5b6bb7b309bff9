// The name tables: the hash of a name field and the slots laid out by linear
// probing in the order records were added.
#include "xref/name_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace xref {

namespace {

// Eight bytes from p on as one little-endian word: one load where the host is
// little-endian (the compiler does not merge the byte loads of a loop).
uint64_t Word(const uint8_t* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

}  // namespace

uint64_t NameHash(const uint8_t* field) {
  const int length = std::min<int>(field[0], bbs::NameLength);
  // The characters as words read from fixed places of the field (it always
  // holds NameLength of them), the bytes past the length masked off: they are
  // not part of the name.
  uint64_t hash = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(length + 1);
  for (int at = 0; at < bbs::NameLength; at += 8) {
    const int left = length - at;
    if (left <= 0) break;
    const uint64_t word = at + 8 <= bbs::NameLength ? Word(field + 1 + at)
                                                    : field[1 + at];  // the last character alone
    const uint64_t mask = left >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * left)) - 1;
    hash = (hash ^ (word & mask)) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 29;
  }
  // A final mix, so that the low bits (the first slot) depend on every character.
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

void NameTable::Reserve(size_t count) {
  // Two thirds full at most, and always one slot empty so that every run of
  // slots ends. Sizes stay below 2^32, as First needs.
  slots_.assign(count + count / 2 + 2, 0);
  reserved_ = count;
}

void NameTable::Place(uint64_t hash, bbs::RecordNumber n) {
  size_t at = First(hash);
  while (slots_[at] != 0) at = at + 1 == slots_.size() ? 0 : at + 1;
  slots_[at] = (hash >> 32 << 32) | static_cast<uint32_t>(n);
  ++placed_;
}

void NameTable::PlaceLate(size_t k) {
  const size_t mask = lateIndex_.size() - 1;
  size_t at = late_[k].hash & mask;
  while (lateIndex_[at] != 0) at = (at + 1) & mask;
  lateIndex_[at] = static_cast<uint32_t>(k + 1);
}

void NameTable::AddLate(uint64_t hash, bbs::RecordNumber n) {
  if ((late_.size() + 1) * 2 > lateIndex_.size()) {
    // Twice the room, the records placed again in the order added.
    lateIndex_.assign(std::max<size_t>(16, lateIndex_.size() * 2), 0);
    for (size_t k = 0; k < late_.size(); ++k) PlaceLate(k);
  }
  late_.push_back({hash, n});
  PlaceLate(late_.size() - 1);
}

void NameTable::Add(uint64_t hash, bbs::RecordNumber n) {
  if (sealed_) {
    AddLate(hash, n);
    return;
  }
  // In the order added: records of one hash then lie along its run of slots in
  // that order. A record waits a few additions for its slot, fetched meanwhile.
  if (placed_ + staged_ < reserved_) {
    __builtin_prefetch(&slots_[First(hash)]);
    if (staged_ == kStaged) {
      Place(stage_[first_].hash, stage_[first_].n);
      first_ = (first_ + 1) % kStaged;
      --staged_;
    }
    stage_[(first_ + staged_) % kStaged] = {hash, n};
    ++staged_;
    return;
  }
  pendingHashes_.push_back(hash);
  pendingNumbers_.push_back(n);
}

void NameTable::Seal() {
  sealed_ = true;
  for (; staged_ > 0; --staged_, first_ = (first_ + 1) % kStaged) {
    Place(stage_[first_].hash, stage_[first_].n);
  }
  const size_t count = pendingHashes_.size();
  if (count > 0 && reserved_ == 0) Reserve(count);
  // The slots hold no hash's low bits, so they cannot be laid out again: more
  // records than were reserved room for can only go while a slot stays empty.
  if (placed_ + count >= slots_.size() && count > 0) throw std::bad_alloc();
  for (size_t i = 0; i < count; ++i) Place(pendingHashes_[i], pendingNumbers_[i]);
  std::vector<uint64_t>().swap(pendingHashes_);
  std::vector<bbs::RecordNumber>().swap(pendingNumbers_);
}

}  // namespace xref
