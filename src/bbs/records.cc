// Field accessors of the user and alias records: explicit offsets, little-endian
// integers assembled byte by byte, length-prefixed texts that never reach past
// the record buffer.
#include "bbs/records.h"

#include <algorithm>

#include "datafile/byte_order.h"

namespace bbs {

namespace {

// Field offsets and widths of the user record beyond the two names.
constexpr int kFirstCallOffset = 74;
// A packed date takes three bytes, so this one fills 77 to 79, directly after the first call date
// at 74 to 76.
constexpr int kLastCallOffset = 77;
constexpr int kTotalCallsOffset = 82;
constexpr int kLocationOffset = 86;
// The width counts characters without the length byte: with the prefix at 86, the text fills 87 to
// 106 and the next field starts at 107.
constexpr int kLocationLength = 20;
constexpr int kSystemTypeOffset = 107;
constexpr int kSystemTypeLength = 15;
constexpr int kPhoneOffset = 123;
constexpr int kPhoneLength = 82;  // the field ends before offset 206
constexpr int kAccess1Offset = 206;
constexpr int kAccess2Offset = 208;
constexpr int kUploadedOffset = 220;
constexpr int kDownloadedOffset = 228;

int16_t GetI16(const uint8_t* r, int at) {
  return datafile::GetI16(r + at);
}
void PutI16(uint8_t* r, int at, int16_t v) {
  datafile::PutI16(r + at, v);
}
// Takes offsets that are not multiples of four, such as 82 for the call count. Unlike the text
// accessors it checks no bounds, so the caller must leave four bytes in the buffer from at.
int32_t GetI32(const uint8_t* r, int at) {
  return datafile::GetI32(r + at);
}
void PutI32(uint8_t* r, int at, int32_t v) {
  datafile::PutI32(r + at, v);
}

// The bytes are stored in the order the struct declares its members: 5 June 95 is 95, 6, 5.
PackedDate GetDate(const uint8_t* r, int at) {
  return PackedDate{r[at], r[at + 1], r[at + 2]};
}

void PutDate(uint8_t* r, int at, PackedDate d) {
  r[at] = d.Year;
  r[at + 1] = d.Month;
  r[at + 2] = d.Day;
}

}  // namespace

Text GetTextField(const uint8_t* record, int offset) {
  if (offset < 0 || offset >= RecordBufferSize) return Text();
  // The length byte comes from the record, so it is held to the bytes left after it. An offset on
  // the last byte of the buffer gives an empty text.
  int length = std::min<int>(record[offset], RecordBufferSize - offset - 1);
  return Text(std::string_view(reinterpret_cast<const char*>(record + offset + 1), length));
}

// Cuts a long text without telling the caller: 25 characters for the location are stored as 20. An
// offset outside the buffer changes nothing.
void SetTextField(uint8_t* record, int offset, const Text& text, int maxLength) {
  if (offset < 0 || offset >= RecordBufferSize) return;
  int length = std::min({text.Length(), maxLength, RecordBufferSize - offset - 1});
  record[offset] = static_cast<uint8_t>(length);
  // Bytes behind a shorter new text keep their old content; the length byte alone decides where
  // the text ends.
  std::copy(text.Data(), text.Data() + length, record + offset + 1);
}

Text UserRecord::RealName() const {
  return GetTextField(Data(), RealNameOffset);
}
void UserRecord::SetRealName(const Text& name) {
  SetTextField(Data(), RealNameOffset, name, NameLength);
}
Text UserRecord::AliasName() const {
  return GetTextField(Data(), AliasNameOffset);
}
// Changes the buffer only; StoreUserAlias is what brings a new alias to the file, after reading
// the record again under the lock.
void UserRecord::SetAliasName(const Text& name) {
  SetTextField(Data(), AliasNameOffset, name, NameLength);
}
PackedDate UserRecord::FirstCallDate() const {
  return GetDate(Data(), kFirstCallOffset);
}
void UserRecord::SetFirstCallDate(PackedDate d) {
  PutDate(Data(), kFirstCallOffset, d);
}
PackedDate UserRecord::LastCallDate() const {
  return GetDate(Data(), kLastCallOffset);
}
void UserRecord::SetLastCallDate(PackedDate d) {
  PutDate(Data(), kLastCallOffset, d);
}
int32_t UserRecord::TotalCalls() const {
  return GetI32(Data(), kTotalCallsOffset);
}
void UserRecord::SetTotalCalls(int32_t v) {
  PutI32(Data(), kTotalCallsOffset, v);
}
Text UserRecord::Location() const {
  return GetTextField(Data(), kLocationOffset);
}
void UserRecord::SetLocation(const Text& t) {
  SetTextField(Data(), kLocationOffset, t, kLocationLength);
}
Text UserRecord::SystemType() const {
  return GetTextField(Data(), kSystemTypeOffset);
}
void UserRecord::SetSystemType(const Text& t) {
  SetTextField(Data(), kSystemTypeOffset, t, kSystemTypeLength);
}
Text UserRecord::PhoneNumber() const {
  return GetTextField(Data(), kPhoneOffset);
}
void UserRecord::SetPhoneNumber(const Text& t) {
  SetTextField(Data(), kPhoneOffset, t, kPhoneLength);
}
int16_t UserRecord::AccessLevel1() const {
  return GetI16(Data(), kAccess1Offset);
}
void UserRecord::SetAccessLevel1(int16_t v) {
  PutI16(Data(), kAccess1Offset, v);
}
int16_t UserRecord::AccessLevel2() const {
  return GetI16(Data(), kAccess2Offset);
}
void UserRecord::SetAccessLevel2(int16_t v) {
  PutI16(Data(), kAccess2Offset, v);
}
int32_t UserRecord::UploadedKb() const {
  return GetI32(Data(), kUploadedOffset);
}
void UserRecord::SetUploadedKb(int32_t v) {
  PutI32(Data(), kUploadedOffset, v);
}
int32_t UserRecord::DownloadedKb() const {
  return GetI32(Data(), kDownloadedOffset);
}
void UserRecord::SetDownloadedKb(int32_t v) {
  PutI32(Data(), kDownloadedOffset, v);
}

Text AliasRecord::RealName() const {
  return GetTextField(Data(), RealNameOffset);
}
// This name is the link back to the owner: deleting an alias finds the user record through it.
void AliasRecord::SetRealName(const Text& name) {
  SetTextField(Data(), RealNameOffset, name, NameLength);
}
Text AliasRecord::AliasName() const {
  return GetTextField(Data(), AliasNameOffset);
}
// The alias is also the record's key, and setting it here does not move the record in the tree.
// ChangeUserAlias does that by inserting a copy under the new alias before removing the old one.
void AliasRecord::SetAliasName(const Text& name) {
  SetTextField(Data(), AliasNameOffset, name, NameLength);
}

}  // namespace bbs
