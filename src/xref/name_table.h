// The name tables of the passes: record numbers by the hash of a name, built
// once from one read of a file and then asked in constant time, in place of a
// tree search per record. A table answers with candidates only (records whose
// name has the same hash); the caller confirms a candidate on the record itself.
// The layout is one flat array of slots, open addressing with linear probing,
// at most two thirds full: a slot holds the hash's high half and the record
// number, so that one cache line usually answers, and a table of a million
// names stays near 12 MB. The first slot of a hash is its low half scaled to
// the table's size, which need not be a power of two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bbs/records.h"
#include "platform/memory.h"

namespace xref {

// The hash of a name field as the key comparison sees it: the length byte
// (clamped to NameLength) and that many characters from field on. The field
// must hold all NameLength + 1 bytes, as every record of the files does.
uint64_t NameHash(const uint8_t* field);

class NameTable {
 public:
  // Adds record n under hash; records of one hash are answered in the order
  // added. Adding after Seal goes to a side index of its own (the records a pass
  // links in: tens of thousands at a million users), asked after the slots.
  void Add(uint64_t hash, bbs::RecordNumber n);
  // Makes room for count records before the first Add, which then puts each in
  // its slot at once instead of keeping a list of them until Seal: half the
  // memory while the table is filled.
  void Reserve(size_t count);
  // Lays the added records out in their slots. Reserve, Add and Seal throw
  // std::bad_alloc when memory runs out; a pass then goes on without its table.
  void Seal();
  // Calls visit(n) for every record added under hash, in the order added, until
  // visit returns true; true when one did. (A record of another hash with the
  // same high half in the same run of slots is a candidate too.)
  template <typename Visit>
  bool FindIf(uint64_t hash, Visit visit) const {
    if (!slots_.empty()) {
      const auto tag = static_cast<uint32_t>(hash >> 32);
      for (size_t at = First(hash);; at = at + 1 == slots_.size() ? 0 : at + 1) {
        const uint64_t slot = slots_[at];
        if (slot == 0) break;
        if (static_cast<uint32_t>(slot >> 32) == tag &&
            visit(static_cast<bbs::RecordNumber>(slot & 0xFFFFFFFFu))) {
          return true;
        }
      }
    }
    if (late_.empty()) return false;
    const size_t mask = lateIndex_.size() - 1;
    for (size_t at = hash & mask; lateIndex_[at] != 0; at = (at + 1) & mask) {
      const Late& entry = late_[lateIndex_[at] - 1];
      if (entry.hash == hash && visit(entry.n)) return true;
    }
    return false;
  }
  // Starts fetching the slots a search for hash reads first: the line of its
  // first slot and the next, where a run of slots often goes on.
  void Prefetch(uint64_t hash) const {
    if (slots_.empty()) return;
    const size_t first = First(hash);
    __builtin_prefetch(&slots_[first]);
    if (first + 8 < slots_.size()) __builtin_prefetch(&slots_[first + 8]);
  }

 private:
  size_t First(uint64_t hash) const {
    return static_cast<size_t>(((hash & 0xFFFFFFFFu) * slots_.size()) >> 32);
  }
  void Place(uint64_t hash, bbs::RecordNumber n);
  void AddLate(uint64_t hash, bbs::RecordNumber n);
  void PlaceLate(size_t k);

  bool sealed_ = false;
  size_t reserved_ = 0;  // records the slots were laid out for
  size_t placed_ = 0;    // records in the slots
  // Records added after a Reserve that wait for their slot, oldest at first_.
  struct Staged {
    uint64_t hash = 0;
    bbs::RecordNumber n = 0;
  };
  static constexpr size_t kStaged = 8;
  std::array<Staged, kStaged> stage_{};
  size_t first_ = 0;
  size_t staged_ = 0;
  // Before Seal: the records added beyond those reserved, in the order added.
  std::vector<uint64_t> pendingHashes_;
  std::vector<bbs::RecordNumber> pendingNumbers_;
  // After Seal: the hash's high half over the record number; 0 is an empty slot
  // (no record has number 0). Read at random: on large pages where the host
  // has them.
  platform::LargePageVector<uint64_t> slots_;
  // After Seal: the records added since, in the order added, and an index of
  // them by full hash (entry number + 1; 0 is an empty place), open addressing
  // with linear probing, a power of two in size and at most half full, so the
  // records of one hash lie along their run in the order added.
  struct Late {
    uint64_t hash = 0;
    bbs::RecordNumber n = 0;
  };
  std::vector<Late> late_;
  std::vector<uint32_t> lateIndex_;
};

}  // namespace xref
