// The user file USER.SL2 (a tree by RealName) and the alias file ALIAS.SL2 (a tree
// by AliasName): opening them from the data folder, record I/O, the two key
// comparisons, lookups by name, adding and deleting aliases, and the exit step
// that closes both on every way out.
#pragma once

#include <array>
#include <cstdint>

#include "bbs/records.h"
#include "datafile/shared_file.h"
#include "platform/env.h"

namespace bbs {

struct UserFilesState {
  datafile::DataFile UserFile;
  datafile::DataFile AliasFile;
  std::array<uint8_t, 256> AliasHeaderBlock{};
  // Spare slots of the data access layer that no command opens.
  datafile::DataFile SparePair[2];
  datafile::DataFile SpareGroup[3];
  std::array<uint8_t, 1016>* SpareBuffers[2] = {nullptr, nullptr};
};
// This part of the process's installation (installation.h).
UserFilesState& UserFiles();
inline datafile::DataFile& UserFile() {
  return UserFiles().UserFile;
}
inline datafile::DataFile& AliasFile() {
  return UserFiles().AliasFile;
}

// Start-up: both files closed, UserFilesExitStep installed; then the spare slots'
// steps (group of three, then the pair).
void InitUserFiles();
void UserFilesExitStep();
// Opens DataPath + "USER.SL2" and DataPath + "ALIAS.SL2". False when either cannot
// be opened (a line names the missing file); record sizes outside what the
// records need are refused with a message naming the file.
bool OpenUserFiles();
void CloseUserFiles();

void ReadUser(RecordNumber n, UserRecord& record);
void WriteUser(RecordNumber n, const UserRecord& record);
void ReadAlias(RecordNumber n, AliasRecord& record);
void WriteAlias(RecordNumber n, const AliasRecord& record);

uint8_t CompareUserNames(const uint8_t* key, const uint8_t* stored);
uint8_t CompareAliasNames(const uint8_t* key, const uint8_t* stored);

// n := record number (record := its content), or 0 with record untouched.
void FindUser(const Text& name, UserRecord& record, RecordNumber& n);
void FindAlias(const Text& name, AliasRecord& record, RecordNumber& n);
// n := new record number, or 0 when refused (alias equals a RealName, duplicate,
// lock refused).
void AddAlias(AliasRecord& record, RecordNumber& n);
// True when a record was removed and freed.
bool DeleteAlias(const Text& name);
RecordNumber AliasRoot();

// Identities of every file Tarnwick holds open (user, alias, configuration, node,
// chat), for refusing a report name that would overwrite one of them.
bool IsHeldOpenFile(const platform::FileIdentity& id);

// Takes from the open file handle every permission USER.SL2 lacks: a file that
// holds user names (a listing, a report) is never readable by more users than
// the user base itself. Nothing changes while USER.SL2 is not open.
void LimitToUserFileAccess(platform::Handle handle);

}  // namespace bbs
