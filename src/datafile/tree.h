// The binary search tree laid over the records of a data file: the tree header at
// offset 12, the status byte and links at the start of every record, and search,
// insertion and deletion exactly as the BBS keeps them (no rebalancing).
#pragma once

#include <array>
#include <cstdint>

#include "datafile/shared_file.h"

namespace datafile {

constexpr int32_t kTreeHeaderPosition = 12;

// 12 bytes at offset 12: root (4), not interpreted (4), node count (4, signed).
struct TreeHeader {
  std::array<uint8_t, 12> bytes{};
  RecordNumber Root() const;
  int32_t NodeCount() const;
  void SetRoot(RecordNumber n);
  void SetNodeCount(int32_t count);
};

// NodeLinks: status byte at 0, left link at 1, right link at 5 of every record.
uint8_t NodeStatus(const uint8_t* record);
RecordNumber LeftLink(const uint8_t* record);
RecordNumber RightLink(const uint8_t* record);
void SetLeftLink(uint8_t* record, RecordNumber n);
void SetRightLink(uint8_t* record, RecordNumber n);

// The result of a key comparison and of a search, by its stored value.
enum class Comparison : uint8_t { GoLeft = 0, Found = 1, GoRight = 2 };
// Three-way key comparison of whole records, answering a Comparison value:
// 0 the key sorts before the stored record (go left), 1 found, 2 go right.
using CompareFunc = uint8_t (*)(const uint8_t* key, const uint8_t* stored);
// A compare result as a Comparison; values outside the contract count as
// GoRight, so that a search always moves on.
Comparison ToComparison(uint8_t result);

// What a TreeInsert did.
enum class InsertOutcome : uint8_t {
  Inserted,     // the record is in the tree
  Duplicate,    // an equal key was there; the record now holds the stored one
  LockRefused,  // another process held the update lock; nothing changed
  Failed,       // a fatal condition ended the operation; nothing was published
};

// An outcome with the fault behind it: Ok for the outcomes that are no fault,
// the refusal (kind Lock, with the DOS code) or the fatal condition otherwise.
// Compares equal to its outcome.
template <typename OutcomeEnum>
struct TreeResult {
  OutcomeEnum outcome;
  Status status;
  bool operator==(OutcomeEnum other) const { return outcome == other; }
};

[[nodiscard]] Status ReadTreeHeader(DataFile& file, TreeHeader& header);
[[nodiscard]] Status WriteTreeHeader(DataFile& file, const TreeHeader& header);
// root := the tree's root (0 when the header cannot be read).
[[nodiscard]] Status TreeRoot(DataFile& file, RecordNumber& root);
// key must be a full record buffer: a found record is copied into it. After a
// fatal condition (the result, or a failure already pending) node and parent are
// 0 and result is GoLeft, as in an empty tree.
[[nodiscard]] Status TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare,
                                RecordNumber& node, RecordNumber& parent, Comparison& result);
[[nodiscard]] Status TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare,
                                RecordNumber& node, RecordNumber& parent, uint8_t& result);
// The key of both trees of the BBS: a name field at offset of every record, a
// length byte and the characters, of which at most maxLength are read from
// either side (a damaged length byte never reaches past the field).
struct NameField {
  int offset;
  int maxLength;
};
// The order of name fields: byte by byte by unsigned value, the shorter name
// first when one is a prefix of the other; a Comparison value as CompareFunc's.
inline uint8_t CompareNameFields(const uint8_t* key, const uint8_t* stored, NameField field) {
  const uint8_t a = key[field.offset] < field.maxLength ? key[field.offset] : field.maxLength;
  const uint8_t b = stored[field.offset] < field.maxLength ? stored[field.offset] : field.maxLength;
  const uint8_t n = a < b ? a : b;
  for (int i = 1; i <= n; ++i) {
    const uint8_t x = key[field.offset + i], y = stored[field.offset + i];
    if (x != y) return x < y ? 0 : 2;
  }
  if (a == b) return 1;
  return a < b ? 0 : 2;
}
// A lookup by name: n := the record whose name field equals key's, copied into
// found (kMaxRecordSize bytes, zero past the record size); 0, with found
// untouched, when no record holds it or a fault ended the search. The same walk and lock checks as
// TreeSearch, with the comparison inlined.
[[nodiscard]] Status TreeFind(DataFile& file, const uint8_t* key, NameField field, uint8_t* found,
                              RecordNumber& n);
using InsertResult = TreeResult<InsertOutcome>;
// inserted := the new record's number, or 0 whenever nothing was inserted.
[[nodiscard]] InsertResult TreeInsert(DataFile& file, uint8_t* record, CompareFunc compare,
                                      RecordNumber n, RecordNumber& inserted);
// Links record n under parent on the side a search from the root answered
// (GoLeft or GoRight), writing the parent; with parent 0, n becomes the root in
// header, which the caller writes. Insertion and the checker's relinking of a
// lost record both link this way. Requires: the header lock is held.
[[nodiscard]] Status LinkUnderParent(DataFile& file, RecordNumber parent, Comparison side,
                                     RecordNumber n, TreeHeader& header);
// What a deletion did; only Deleted changed the file.
enum class DeleteOutcome : uint8_t {
  Deleted,      // the record is out of the tree
  NotFound,     // no record holds the key (perhaps another node deleted it)
  LockRefused,  // another process held the update lock after every attempt (reported)
  Failed,       // a fatal condition ended it (reported); nothing was unlinked
};
using DeleteResult = TreeResult<DeleteOutcome>;
// Unlinks the record whose key equals key's. Deleted: *removed receives the
// number of the record unlinked, found under the lock, which is the one its owner
// may free.
[[nodiscard]] DeleteResult TreeDelete(DataFile& file, uint8_t* key, CompareFunc compare,
                                      RecordNumber* removed = nullptr);

}  // namespace datafile
