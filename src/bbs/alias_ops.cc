// Add, Change and Delete of an alias as operations on USER.SL2 and ALIAS.SL2, and
// the read-modify-write of single records under the file's update lock that keeps
// whatever another node wrote into them meanwhile.
#include "bbs/alias_ops.h"

#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "datafile/file_header.h"
#include "datafile/tree.h"

namespace bbs {

namespace {

// Read-modify-write of record n under the update lock of file. When the lock is
// refused (the engine has reported it) the write still happens, unlocked, so the
// operator's change is not lost; the re-read keeps the window to a moment. A
// record that cannot be read is not the same; a failed write stays pending on
// the engine for the operation's caller (it was reported, and nothing after it
// is written).
template <typename Record, typename Check, typename Change>
bool RewriteRecord(Installation& installation, datafile::DataFile& file, RecordNumber n,
                   datafile::Status (*read)(Installation&, RecordNumber, Record&),
                   datafile::Status (*write)(Installation&, RecordNumber, const Record&),
                   Check stillSame, Change change, Record& out) {
  const bool locked = datafile::BeginUpdate(file, 0).IsOk();
  Record fresh;
  const bool same = read(installation, n, fresh).IsOk() && stillSame(fresh);
  if (same) {
    change(fresh);
    static_cast<void>(write(installation, n, fresh));
    out = fresh;
  }
  // A failed write-back or unlock has been reported, and a failure stays pending.
  if (locked) static_cast<void>(datafile::EndUpdate(file));
  return same;
}

// A record read again before its write-back can still be the one the caller
// found unless it was freed meanwhile: status bytes other than 0 (in use) and 255
// (free) have the host's own meaning, and such records are found by name like
// any other. The status byte is written back as read.
bool Freed(uint8_t status) {
  return status == datafile::kFreeStatus;
}

// Inserts record under a new record number n without looking at the user file.
AliasOutcome InsertRecord(Installation& installation, AliasRecord& record, RecordNumber& n) {
  n = 0;
  switch (datafile::TreeInsert(installation.Files.AliasFile, record.Data(), CompareAliasNames, 0, n)
              .outcome) {
    case datafile::InsertOutcome::Inserted:
      return AliasOutcome::Added;
    case datafile::InsertOutcome::Duplicate:
      return AliasOutcome::AliasTaken;
    case datafile::InsertOutcome::LockRefused:
      return AliasOutcome::LockRefused;
    case datafile::InsertOutcome::Failed:
      break;
  }
  // A fatal condition ended the insertion; nothing was published.
  return AliasOutcome::Failed;
}

// Inserts a copy of the alias record under the new alias and owner name, then
// deletes the old one. Anything but Changed leaves both files as they were. A
// take-back (undo) restores the old name even if it is some user's real name.
AliasOutcome MoveAlias(Installation& installation, RecordNumber& aliasNumber, AliasRecord& record,
                       const Text& oldAlias, const Text& newAlias, const Text& realName,
                       bool undo = false) {
  // The copy read before the operator typed may be stale: another node may have
  // rewritten bytes this system does not use. The record as it is now is carried,
  // as long as it still holds the alias; the insertion gives it fresh links.
  AliasRecord moved;
  if (!ReadAlias(installation, aliasNumber, moved).IsOk()) return AliasOutcome::Failed;
  if (Freed(moved.Status()) || moved.AliasName() != oldAlias) moved = record;
  moved.SetRealName(realName);
  moved.SetAliasName(newAlias);
  RecordNumber added = 0;
  AliasOutcome inserted =
      undo ? InsertRecord(installation, moved, added) : InsertAlias(installation, moved, added);
  if (inserted != AliasOutcome::Added) return inserted;
  // Should the old record stay behind (its lock refused), the user still ends up
  // with the new alias and X-Ref repairs the stale record.
  static_cast<void>(DeleteAlias(installation, oldAlias));
  record = moved;
  aliasNumber = added;
  return AliasOutcome::Changed;
}

}  // namespace

bool StoreUserAlias(Installation& installation, RecordNumber n, UserRecord& user,
                    const Text& alias) {
  const Text realName = user.RealName();
  return RewriteRecord<UserRecord>(
      installation, installation.Files.UserFile, n, ReadUser, WriteUser,
      [&](const UserRecord& r) { return !Freed(r.Status()) && r.RealName() == realName; },
      [&](UserRecord& r) { r.SetAliasName(alias); }, user);
}

bool ReleaseUserAlias(Installation& installation, RecordNumber n, UserRecord& user,
                      const Text& alias) {
  const Text realName = user.RealName();
  return RewriteRecord<UserRecord>(
      installation, installation.Files.UserFile, n, ReadUser, WriteUser,
      [&](const UserRecord& r) {
        return !Freed(r.Status()) && r.RealName() == realName && r.AliasName() == alias;
      },
      [&](UserRecord& r) { r.SetAliasName(Text()); }, user);
}

bool RewriteAliasNames(Installation& installation, RecordNumber n, const Text& oldAlias,
                       const Text& realName, AliasRecord& record) {
  return RewriteRecord<AliasRecord>(
      installation, installation.Files.AliasFile, n, ReadAlias, WriteAlias,
      [&](const AliasRecord& r) { return !Freed(r.Status()) && r.AliasName() == oldAlias; },
      [&](AliasRecord& r) {
        r.SetRealName(realName);
        r.SetAliasName(oldAlias);
      },
      record);
}

AliasOutcome InsertAlias(Installation& installation, AliasRecord& record, RecordNumber& n) {
  n = 0;
  if (installation.Files.UserFile.isOpen) {
    UserRecord owner;
    RecordNumber m = 0;
    if (!FindUser(installation, record.AliasName(), owner, m).IsOk()) return AliasOutcome::Failed;
    if (m != 0) return AliasOutcome::IsRealName;
  }
  return InsertRecord(installation, record, n);
}

AliasOutcome AddUserAlias(Installation& installation, RecordNumber userNumber, UserRecord& user,
                          const Text& realName, const Text& alias, AliasRecord& record,
                          RecordNumber& aliasNumber) {
  record = AliasRecord();  // every byte zero, status 0 included
  record.SetRealName(realName);
  record.SetAliasName(alias);
  AliasOutcome inserted = InsertAlias(installation, record, aliasNumber);
  if (inserted != AliasOutcome::Added) return inserted;
  if (!StoreUserAlias(installation, userNumber, user, alias)) {
    // The user's record no longer holds this user (removed or replaced by another
    // node meanwhile): the new alias is taken back, as no user has it.
    // A take-back that fails leaves a record naming no user: X-Ref's pass 4.
    static_cast<void>(DeleteAlias(installation, alias));
    aliasNumber = 0;
    return AliasOutcome::UserGone;
  }
  return AliasOutcome::Added;
}

AliasOutcome ChangeUserAlias(Installation& installation, RecordNumber userNumber, UserRecord& user,
                             const Text& realName, RecordNumber& aliasNumber, AliasRecord& record,
                             const Text& newAlias) {
  const Text oldAlias = record.AliasName();
  if (newAlias == oldAlias) {
    // The key stays: whatever happens to the user record, no name is left
    // pointing at a record that is gone.
    if (!RewriteAliasNames(installation, aliasNumber, oldAlias, realName, record))
      return AliasOutcome::AliasGone;
    if (!StoreUserAlias(installation, userNumber, user, newAlias)) return AliasOutcome::UserGone;
    return AliasOutcome::Changed;
  }
  const Text oldRealName = record.RealName();
  AliasOutcome moved = MoveAlias(installation, aliasNumber, record, oldAlias, newAlias, realName);
  if (moved != AliasOutcome::Changed) return moved;
  if (StoreUserAlias(installation, userNumber, user, newAlias)) return AliasOutcome::Changed;
  // The user's record no longer holds this user (removed or replaced by another
  // node meanwhile): the move is taken back, so that a record still naming the
  // old alias does not name a record that is gone. No success is claimed.
  MoveAlias(installation, aliasNumber, record, newAlias, oldAlias, oldRealName, true);
  return AliasOutcome::UserGone;
}

AliasOutcome DeleteUserAlias(Installation& installation, const Text& alias,
                             const AliasRecord& found, UserRecord& user, RecordNumber& userNumber) {
  // The owner's record first: its alias field is emptied whatever alias it held.
  // A failed search stays pending, and the deletion below then fails at once.
  if (FindUser(installation, found.RealName(), user, userNumber).IsOk() && userNumber != 0) {
    // An owner whose record changed meanwhile keeps it; the alias goes all the same.
    static_cast<void>(StoreUserAlias(installation, userNumber, user, Text()));
  }
  switch (DeleteAlias(installation, alias).outcome) {
    case datafile::DeleteOutcome::Deleted:
      return AliasOutcome::Deleted;
    case datafile::DeleteOutcome::NotFound:
      return AliasOutcome::NoAlias;
    case datafile::DeleteOutcome::LockRefused:
      return AliasOutcome::LockRefused;
    case datafile::DeleteOutcome::Failed:
      break;
  }
  return AliasOutcome::Failed;
}

}  // namespace bbs
