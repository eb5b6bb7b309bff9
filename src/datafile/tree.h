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

// Three-way key comparison of whole records: 0 go left, 1 found, 2 go right.
using CompareFunc = uint8_t (*)(const uint8_t* key, const uint8_t* stored);

void ReadTreeHeader(DataFile& file, TreeHeader& header);
void WriteTreeHeader(DataFile& file, const TreeHeader& header);
RecordNumber TreeRoot(DataFile& file);
// key must be a full record buffer: a found record is copied into it.
void TreeSearch(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber& node,
                RecordNumber& parent, uint8_t& result);
// inserted := new record number, 0 for a duplicate; unassigned when the lock is refused.
void TreeInsert(DataFile& file, uint8_t* record, CompareFunc compare, RecordNumber n,
                RecordNumber& inserted);
// Returns true when a record was unlinked (false when not found or when the update
// lock was refused); *removed then receives the number of the record unlinked,
// found under the lock, which is the one its owner may free.
bool TreeDelete(DataFile& file, uint8_t* key, CompareFunc compare, RecordNumber* removed = nullptr);

}  // namespace datafile
