// The user and alias records of USER.SL2 and ALIAS.SL2 as this system uses them:
// byte buffers of RecordBufferSize read and written through accessors at fixed
// offsets (little-endian); every byte not named here is carried unchanged.
//
// UserRecord                          AliasRecord
//   0   1 status (0 in use)             0   1 status (0 in use)
//   1   4 left link, 5 4 right link     1   4 left link, 5 4 right link
//  17  26 RealName (key)               17  26 RealName (owner)
//  43  26 AliasName                    43  26 AliasName (key)
//  74   3 FirstCallDate                69  .. not used
//  77   3 LastCallDate
//  82   4 TotalCalls
//  86  21 Location, 107 16 SystemType, 123 .. PhoneNumber (ends before 206)
// 206   2 AccessLevel1, 208 2 AccessLevel2, 220 4 UploadedKb, 228 4 DownloadedKb
#pragma once

#include <array>
#include <cstdint>

#include "bbs/dates.h"
#include "datafile/shared_file.h"
#include "platform/text.h"

namespace bbs {

using datafile::RecordNumber;
using platform::Text;

constexpr int RecordBufferSize = 256;
constexpr int NameLength = 25;
constexpr int RealNameOffset = 17;
constexpr int AliasNameOffset = 43;
// Smallest record sizes whose named fields fit.
constexpr int MinUserRecordSize = 232;
constexpr int MinAliasRecordSize = 69;

// Reads the length-prefixed text at offset of a record buffer.
Text GetTextField(const uint8_t* record, int offset);
// Stores text at offset cut to maxLength; bytes after the stored characters stay.
void SetTextField(uint8_t* record, int offset, const Text& text, int maxLength);

struct UserRecord {
  std::array<uint8_t, RecordBufferSize> bytes{};
  uint8_t* Data() { return bytes.data(); }
  const uint8_t* Data() const { return bytes.data(); }
  uint8_t Status() const { return bytes[0]; }
  void SetStatus(uint8_t s) { bytes[0] = s; }
  Text RealName() const;
  void SetRealName(const Text& name);
  Text AliasName() const;
  void SetAliasName(const Text& name);
  PackedDate FirstCallDate() const;
  void SetFirstCallDate(PackedDate d);
  PackedDate LastCallDate() const;
  void SetLastCallDate(PackedDate d);
  int32_t TotalCalls() const;
  void SetTotalCalls(int32_t v);
  Text Location() const;
  void SetLocation(const Text& t);  // at most 20
  Text SystemType() const;
  void SetSystemType(const Text& t);  // at most 15
  Text PhoneNumber() const;
  void SetPhoneNumber(const Text& t);  // at most 82
  int16_t AccessLevel1() const;
  void SetAccessLevel1(int16_t v);
  int16_t AccessLevel2() const;
  void SetAccessLevel2(int16_t v);
  int32_t UploadedKb() const;
  void SetUploadedKb(int32_t v);
  int32_t DownloadedKb() const;
  void SetDownloadedKb(int32_t v);
};

struct AliasRecord {
  std::array<uint8_t, RecordBufferSize> bytes{};
  uint8_t* Data() { return bytes.data(); }
  const uint8_t* Data() const { return bytes.data(); }
  uint8_t Status() const { return bytes[0]; }
  void SetStatus(uint8_t s) { bytes[0] = s; }
  Text RealName() const;
  void SetRealName(const Text& name);
  Text AliasName() const;
  void SetAliasName(const Text& name);
};

// The shared record buffers of the alias commands, a part of an installation
// (installation.h).
struct CommandRecords {
  UserRecord SharedUser;
  AliasRecord SharedAlias;
  RecordNumber SharedUserNumber = 0;
  RecordNumber SharedAliasNumber = 0;
};

}  // namespace bbs
