// The Change command: replaces a user's alias. A new alias text moves the record
// to where the new key belongs in the alias tree: the new record is inserted
// before the old one is removed, so the alias never exists in neither form.
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"

namespace commands {

using namespace std::string_view_literals;

namespace {

void RefuseAlias() {
  WriteSorry(9, " - That alias name belongs to some one else, try again!");
  PressAnyKey(11);
}

// Inserts a copy of the user's alias record under the new alias and owner name,
// then deletes the old one. False, with nothing changed, when the insertion is
// refused (a user's real name, taken meanwhile, or the lock refused).
bool MoveAlias(const Text& oldAlias, const Text& newAlias, const Text& realName) {
  bbs::CommandRecords& shared = bbs::Shared();
  // The copy read before the operator typed may be stale: another node may have
  // rewritten bytes this system does not use. The record as it is now is carried,
  // as long as it still holds the alias; the insertion gives it fresh links.
  bbs::AliasRecord moved;
  bbs::ReadAlias(shared.SharedAliasNumber, moved);
  if (moved.Status() != 0 || moved.AliasName() != oldAlias) moved = shared.SharedAlias;
  moved.SetRealName(realName);
  moved.SetAliasName(newAlias);
  bbs::RecordNumber added = 0;
  bbs::AddAlias(moved, added);
  if (added == 0) return false;
  // Should the old record stay behind (its lock refused), the user still ends up
  // with the new alias and X-Ref repairs the stale record.
  bbs::DeleteAlias(oldAlias);
  shared.SharedAlias = moved;
  shared.SharedAliasNumber = added;
  return true;
}

}  // namespace

void ChangeAliasCommand() {
  bbs::CommandRecords& shared = bbs::Shared();
  DrawBanner(" Changing Alias To User ");
  const Text userName = AskUserName();
  if (userName.Empty()) return;

  if (!FindTypedUser(userName)) return;
  bbs::FindAlias(shared.SharedUser.AliasName(), shared.SharedAlias, shared.SharedAliasNumber);
  if (shared.SharedAliasNumber == 0) {
    WriteSorry(7, " - This user has NO alias, please create one using the ADD command.");
    PressAnyKey(9);
    return;
  }
  const Text oldAlias = shared.SharedAlias.AliasName();
  console::WriteAt(1, 7, kCyan, kBlack, "Enter Alias Name :"sv);
  const Text newAlias = EnterName(20, 7, oldAlias);
  if (newAlias.Empty()) return;
  if (AliasBelongsToOther(newAlias, shared.SharedAliasNumber)) {
    RefuseAlias();
    return;
  }

  bool stored = newAlias == oldAlias ? RewriteAliasNames(shared.SharedAliasNumber, oldAlias,
                                                         userName, shared.SharedAlias)
                                     : MoveAlias(oldAlias, newAlias, userName);
  if (!stored) {
    RefuseAlias();
    return;
  }
  if (!StoreUserAlias(shared.SharedUserNumber, shared.SharedUser, newAlias)) {
    // The user's record no longer holds this user (removed or replaced by another
    // node meanwhile): no success is claimed; X-Ref settles the alias record.
    WriteSorry(9, " - This user does NOT exist!");
    PressAnyKey(11);
    return;
  }
  WriteMessage(9, kLightRed, "CONGRATULATIONS!", " - Alias name sucessfully changed!");
  PressAnyKey(11);
}

}  // namespace commands
