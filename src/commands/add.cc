// The Add command: gives an alias to a user who has none, alias record first,
// then the user's record; and the availability test that Change shares.
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"

namespace commands {

using namespace std::string_view_literals;

bool AliasBelongsToOther(const Text& alias, bbs::RecordNumber own) {
  bbs::AliasRecord found;  // SharedAlias keeps its contents
  bbs::RecordNumber n = 0;
  bbs::FindAlias(alias, found, n);
  return n != 0 && n != own;
}

namespace {

// Rows 9 and 11 of a refused alias, then the key wait.
void RefuseAlias() {
  WriteSorry(9, " - The Alias Name Selected Belongs To Somebody Else, Try Again!");
  PressAnyKey(11);
}

}  // namespace

void AddAliasCommand() {
  bbs::CommandRecords& shared = bbs::Shared();
  DrawBanner(" Adding Alias To User ");
  const Text userName = AskUserName();
  if (userName.Empty()) return;

  for (;;) {
    if (!FindTypedUser(userName)) return;
    bbs::FindAlias(shared.SharedUser.AliasName(), shared.SharedAlias, shared.SharedAliasNumber);
    if (shared.SharedAliasNumber != 0) {
      WriteSorry(7, " - This user has an alias name, use the Change command to update it.");
      PressAnyKey(9);
      return;
    }
    console::WriteAt(1, 7, kCyan, kBlack, "Enter Alias Name :"sv);
    const Text alias = EnterName(20, 7);
    if (alias.Empty()) return;
    if (!AliasBelongsToOther(alias, shared.SharedAliasNumber)) {
      shared.SharedAlias = bbs::AliasRecord();
      shared.SharedAlias.SetRealName(userName);
      shared.SharedAlias.SetAliasName(alias);
      bbs::RecordNumber added = 0;
      bbs::AddAlias(shared.SharedAlias, added);
      if (added == 0) {
        // Equal to a user's real name, taken by another node meanwhile, or the
        // lock was refused: the user record stays as it is.
        RefuseAlias();
        return;
      }
      shared.SharedAliasNumber = added;
      if (!StoreUserAlias(shared.SharedUserNumber, shared.SharedUser, alias)) {
        // The user's record no longer holds this user (removed or replaced by
        // another node meanwhile): the new alias is taken back, as no user has it.
        bbs::DeleteAlias(alias);
        shared.SharedAliasNumber = 0;
        WriteSorry(9, " - This user does NOT exist!");
        PressAnyKey(11);
        return;
      }
      WriteMessage(9, kWhite, "Alias Name Successfully Added!", "");
      PressAnyKey(11);
      return;
    }
    RefuseAlias();
    console::BlankCells(1, 7, 560);
  }
}

}  // namespace commands
