// The Add command: gives an alias to a user who has none, alias record first,
// then the user's record; and the availability test that Change shares.
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"

namespace commands {

using namespace std::string_view_literals;

bool AliasBelongsToOther(bbs::Installation& installation, const Text& alias,
                         bbs::RecordNumber own) {
  bbs::AliasRecord found;  // SharedAlias keeps its contents
  bbs::RecordNumber n = 0;
  // A fault ends the program in the screen's reporter; where one returns, n is 0.
  static_cast<void>(bbs::FindAlias(installation, alias, found, n));
  return n != 0 && n != own;
}

namespace {

constexpr std::string_view kTaken =
    " - The Alias Name Selected Belongs To Somebody Else, Try Again!";

// Rows 9 and 11 of a refused alias, then the key wait.
void RefuseAlias() {
  WriteSorry(9, kTaken);
  PressAnyKey(11);
}

}  // namespace

void AddAliasCommand(bbs::Installation& installation) {
  bbs::CommandRecords& shared = installation.Records;
  DrawBanner(" Adding Alias To User ");
  const Text userName = AskUserName();
  if (userName.Empty()) return;

  for (;;) {
    if (!FindTypedUser(installation, userName)) return;
    // An empty alias field is how a user record says it has no alias: there is
    // nothing to look up (and a search would cost two lock queries). A fault
    // ends the program in the screen's reporter; where one returns, the number is 0.
    shared.SharedAliasNumber = 0;
    if (!shared.SharedUser.AliasName().Empty()) {
      static_cast<void>(bbs::FindAlias(installation, shared.SharedUser.AliasName(),
                                       shared.SharedAlias, shared.SharedAliasNumber));
    }
    if (shared.SharedAliasNumber != 0) {
      WriteSorry(7, " - This user has an alias name, use the Change command to update it.");
      PressAnyKey(9);
      return;
    }
    console::WriteAt(1, 7, kCyan, kBlack, "Enter Alias Name :"sv);
    const Text alias = EnterName(20, 7);
    if (alias.Empty()) return;
    if (!AliasBelongsToOther(installation, alias, shared.SharedAliasNumber)) {
      ShowAliasStored(
          bbs::AddUserAlias(installation, shared.SharedUserNumber, shared.SharedUser, userName,
                            alias, shared.SharedAlias, shared.SharedAliasNumber),
          bbs::AliasOutcome::Added, kWhite, "Alias Name Successfully Added!", "", kTaken);
      return;
    }
    RefuseAlias();
    console::BlankCells(1, 7, 560);
  }
}

}  // namespace commands
