// The Change command: asks for the user and the new alias, which the Change
// operation of the BBS layer stores; the outcome is shown.
#include "bbs/installation.h"
#include "bbs/user_files.h"
#include "commands/commands.h"
#include "commands/prompts.h"
#include "console/screen.h"

namespace commands {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTaken = " - That alias name belongs to some one else, try again!";

void RefuseAlias() {
  WriteSorry(9, kTaken);
  PressAnyKey(11);
}

}  // namespace

void ChangeAliasCommand(bbs::Installation& installation) {
  bbs::CommandRecords& shared = installation.Records;
  DrawBanner(" Changing Alias To User ");
  const Text userName = AskUserName();
  if (userName.Empty()) return;

  if (!FindTypedUser(installation, userName)) return;
  // A fault ends the program in the screen's reporter; where one returns, the
  // number is 0.
  static_cast<void>(bbs::FindAlias(installation, shared.SharedUser.AliasName(), shared.SharedAlias,
                                   shared.SharedAliasNumber));
  if (shared.SharedAliasNumber == 0) {
    WriteSorry(7, " - This user has NO alias, please create one using the ADD command.");
    PressAnyKey(9);
    return;
  }
  const Text oldAlias = shared.SharedAlias.AliasName();
  console::WriteAt(1, 7, kCyan, kBlack, "Enter Alias Name :"sv);
  const Text newAlias = EnterName(20, 7, oldAlias);
  if (newAlias.Empty()) return;
  if (AliasBelongsToOther(installation, newAlias, shared.SharedAliasNumber)) {
    RefuseAlias();
    return;
  }

  ShowAliasStored(
      bbs::ChangeUserAlias(installation, shared.SharedUserNumber, shared.SharedUser, userName,
                           shared.SharedAliasNumber, shared.SharedAlias, newAlias),
      bbs::AliasOutcome::Changed, kLightRed, "CONGRATULATIONS!",
      " - Alias name sucessfully changed!", kTaken);
}

}  // namespace commands
