// The alias operations below the screen: the locked write-backs of names into
// user and alias records, and Add, Change and Delete as whole operations on the
// two files, each returning what happened for the caller to show or count.
#pragma once

#include <cstdint>

#include "bbs/records.h"
#include "platform/text.h"

namespace bbs {

struct Installation;

// What an alias operation did, or why it changed nothing.
enum class AliasOutcome : uint8_t {
  Added,        // a new alias record, and the user's AliasName set
  Changed,      // the alias record and the user's AliasName hold the new alias
  Deleted,      // the alias record is freed (the owner's AliasName emptied if found)
  AliasTaken,   // another alias record holds the alias
  IsRealName,   // the alias equals the RealName of a user
  LockRefused,  // the update lock of ALIAS.SL2 was refused (the engine reported it)
  UserGone,     // the user's record no longer holds the user; nothing is left changed
  AliasGone,    // the alias record no longer holds the alias
  NoAlias,      // there is no alias record of that name
  Failed,       // a read or write failed (the engine reported it); nothing is claimed
};

// Status bytes: 0 marks a record in use, 255 a free one; other values have the
// BBS's own meaning, and such records are found and changed like any other. The
// write-backs below refuse only a record that is free or no longer holds the same
// names, and carry the status byte unchanged.
//
// Stores alias as the AliasName of user record n. The record is read again under
// the update lock of USER.SL2 right before the write, so links and fields that
// another node changed while the operator typed are kept and only AliasName
// changes; user receives the record as written. A record that no longer holds
// user's RealName (freed or reused meanwhile) is not written: returns false.
[[nodiscard]] bool StoreUserAlias(Installation& installation, RecordNumber n, UserRecord& user,
                                  const Text& alias);

// Empties the AliasName of user record n, read again under the lock as above,
// only while the record still holds user's RealName and the AliasName alias: a
// user who took another alias meanwhile keeps it. False when nothing was written.
[[nodiscard]] bool ReleaseUserAlias(Installation& installation, RecordNumber n, UserRecord& user,
                                    const Text& alias);

// Rewrites the names of alias record n in place (its key stays the same), read
// again under the update lock of ALIAS.SL2 as above. False, with nothing
// written, when record n no longer holds the alias oldAlias.
[[nodiscard]] bool RewriteAliasNames(Installation& installation, RecordNumber n,
                                     const Text& oldAlias, const Text& realName,
                                     AliasRecord& record);

// Inserts record (its two names prepared by the caller) into ALIAS.SL2 under a
// new record number n. IsRealName when its AliasName is a user's RealName,
// AliasTaken when an alias record holds it (record then holds the stored one),
// LockRefused; n is 0 unless Added.
[[nodiscard]] AliasOutcome InsertAlias(Installation& installation, AliasRecord& record,
                                       RecordNumber& n);

// Add: a new alias record (all zero but realName and alias) in record, its number
// in aliasNumber, then alias stored in user record userNumber. The alias record is
// always stored before the user's; when the user's record no longer holds the
// user, the new alias record is taken back (UserGone, aliasNumber 0).
[[nodiscard]] AliasOutcome AddUserAlias(Installation& installation, RecordNumber userNumber,
                                        UserRecord& user, const Text& realName, const Text& alias,
                                        AliasRecord& record, RecordNumber& aliasNumber);

// Change: the alias record aliasNumber (read as record) gets realName and
// newAlias, then the user record userNumber gets newAlias. A new alias text moves
// the record to where its key belongs: a copy of the record as it is on disk now
// is inserted under the new alias before the old one is removed, so the alias
// never exists in neither form. record and aliasNumber follow the stored record.
// Refusals of the alias record (AliasGone, IsRealName, AliasTaken, LockRefused)
// change nothing. UserGone, when the user's record no longer holds the user: a
// moved record is moved back under its old alias and owner name.
[[nodiscard]] AliasOutcome ChangeUserAlias(Installation& installation, RecordNumber userNumber,
                                           UserRecord& user, const Text& realName,
                                           RecordNumber& aliasNumber, AliasRecord& record,
                                           const Text& newAlias);

// Delete: the owner named by found's RealName (user, userNumber; 0 when there is
// none) has its AliasName emptied, whatever alias it held; then the alias record
// named alias leaves the tree and returns to the free list. The user record is
// written before the alias record is deleted. Deleted; NoAlias when no record of
// that name is in the tree; LockRefused or Failed when the deletion was refused
// or failed (reported by the engine), the alias record then left in place.
[[nodiscard]] AliasOutcome DeleteUserAlias(Installation& installation, const Text& alias,
                                           const AliasRecord& found, UserRecord& user,
                                           RecordNumber& userNumber);

}  // namespace bbs
