// The user file USER.SL2 (a tree by RealName) and the alias file ALIAS.SL2 (a tree
// by AliasName): opening them from the data folder, record I/O, the two key
// comparisons, lookups by name, adding and deleting aliases, and the closing
// the program's way out asks for.
#pragma once

#include <array>
#include <cstdint>

#include "bbs/records.h"
#include "datafile/shared_file.h"
#include "datafile/tree.h"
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
// A part of an installation (installation.h).
struct Installation;

// Start-up: both files and the spare slots closed slots of the installation's
// engine.
void InitUserFiles(Installation& installation);
// What the program's way out does with them: the spare pair, the spare group,
// then the user and alias files are closed (the spare buffers freed).
void CloseUserFilesAtExit(Installation& installation);
// Opens DataPath + "USER.SL2" and DataPath + "ALIAS.SL2". When either cannot be
// opened a line names the missing file and the result is kind Open with the DOS
// code; record sizes outside what the records need are refused with a message
// naming the file (kind Damage). Either way both files are closed again.
[[nodiscard]] datafile::Status OpenUserFiles(Installation& installation);
void CloseUserFiles(Installation& installation);

// Record I/O: Ok, or the fatal condition that stopped it (a read then leaves the
// record zeroed).
[[nodiscard]] datafile::Status ReadUser(Installation& installation, RecordNumber n,
                                        UserRecord& record);
[[nodiscard]] datafile::Status WriteUser(Installation& installation, RecordNumber n,
                                         const UserRecord& record);
[[nodiscard]] datafile::Status ReadAlias(Installation& installation, RecordNumber n,
                                         AliasRecord& record);
[[nodiscard]] datafile::Status WriteAlias(Installation& installation, RecordNumber n,
                                          const AliasRecord& record);

// The key fields of the two trees: at most NameLength characters are read from
// either record, so a damaged length byte never reaches past the smallest record
// a file may have.
inline constexpr datafile::NameField UserKey{RealNameOffset, NameLength};
inline constexpr datafile::NameField AliasKey{AliasNameOffset, NameLength};
uint8_t CompareUserNames(const uint8_t* key, const uint8_t* stored);
uint8_t CompareAliasNames(const uint8_t* key, const uint8_t* stored);

// n := record number (record := its content), or 0 with record untouched when
// no record holds the name. A fault is the result, n then 0.
[[nodiscard]] datafile::Status FindUser(Installation& installation, const Text& name,
                                        UserRecord& record, RecordNumber& n);
[[nodiscard]] datafile::Status FindAlias(Installation& installation, const Text& name,
                                         AliasRecord& record, RecordNumber& n);
// Deleted when the alias record was unlinked and freed; otherwise why not, with
// the refusal or the fault.
[[nodiscard]] datafile::DeleteResult DeleteAlias(Installation& installation, const Text& name);
// root := the alias tree's root (0 when the header cannot be read).
[[nodiscard]] datafile::Status AliasRoot(Installation& installation, RecordNumber& root);

// Identities of every file Tarnwick holds open (user, alias, configuration, node,
// chat), for refusing a report name that would overwrite one of them.
bool IsHeldOpenFile(Installation& installation, const platform::FileIdentity& id);

// Takes from the open file handle every permission USER.SL2 lacks: a file that
// holds user names (a listing, a report) is never readable by more users than
// the user base itself. Nothing changes while USER.SL2 is not open.
void LimitToUserFileAccess(Installation& installation, platform::Handle handle);

}  // namespace bbs
